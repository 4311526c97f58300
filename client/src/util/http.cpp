#include "util/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "util/json_strict.hpp"
#include "util/page_text.hpp"
#include "util/process_wide.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string env_either(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Finished easy handles, kept for the next request of any client on either path: a
// fresh handle costs more than the request itself on a reused connection. A handle
// comes back reset and out of its client's share (which may end before the handle
// is used again), so it keeps nothing of its last request: connections live in the
// event loop's cache or in a client's share.
class HandlePool {
 public:
  static HandlePool& get() { return process_wide<HandlePool>(); }

  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    curl_global();
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    curl_easy_setopt(h, CURLOPT_SHARE, nullptr);  // curl_easy_reset keeps the share
    curl_easy_reset(h);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  // Enough for the busiest moment the client has: the six workers of a parallel
  // download with an API request beside them. A burst beyond it only costs the
  // creation of a few handles; keeping more would hold their buffers for nothing.
  static constexpr std::size_t kMaxIdle = 8;

  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

void ParsedUrl::Free::operator()(Curl_URL* h) const { curl_url_cleanup(h); }

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view url, std::string_view base, bool any_scheme) {
  CURLU* raw = curl_url();
  if (!raw) return std::nullopt;
  ParsedUrl u(raw);
  unsigned flags = any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0;
  if (!base.empty() && curl_url_set(raw, CURLUPART_URL, std::string(base).c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(raw, CURLUPART_URL, std::string(url).c_str(), flags) != CURLUE_OK) return std::nullopt;
  return u;
}

std::optional<std::string> ParsedUrl::get(Part part) const {
  static constexpr CURLUPart kParts[] = {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_HOST,
                                         CURLUPART_PORT,   CURLUPART_PATH, CURLUPART_QUERY,    CURLUPART_FRAGMENT};
  // (in the order of Part)
  CURLUPart which = kParts[static_cast<int>(part)];
  char* text = nullptr;
  if (curl_url_get(h_.get(), which, &text, part == Part::Port ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK)
    return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

UrlParts parse_url(std::string_view url) {
  UrlParts p;
  if (auto u = ParsedUrl::parse(url, {}, true)) {
    p.scheme = ascii_lower(u->get(ParsedUrl::Part::Scheme).value_or(""));
    p.host = ascii_lower(u->get(ParsedUrl::Part::Host).value_or(""));
  }
  if (p.host.size() > 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

std::optional<std::string> web_address_host(std::string_view url, std::string_view scheme) {
  if (!url.starts_with(scheme) || !url.substr(scheme.size()).starts_with("://")) return std::nullopt;
  // The parser would take "https:///x" as the host "x": the host must follow "://" itself.
  if (url.substr(scheme.size() + 3).starts_with('/')) return std::nullopt;
  auto u = ParsedUrl::parse(url);
  if (!u || u->get(ParsedUrl::Part::User) || u->get(ParsedUrl::Part::Password)) return std::nullopt;
  auto host = u->get(ParsedUrl::Part::Host);
  if (!host || host->empty()) return std::nullopt;
  return host;
}

namespace {

// "scheme://host:port" of `url`, resolved against `base` when it is relative;
// empty when it does not parse.
std::string origin_of(std::string_view url, std::string_view base = {}) {
  auto u = ParsedUrl::parse(url, base);
  if (!u) return {};
  auto scheme = u->get(ParsedUrl::Part::Scheme);
  auto host = u->get(ParsedUrl::Part::Host);
  auto port = u->get(ParsedUrl::Part::Port);
  if (!scheme || !host || !port) return {};
  return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + *port;
}

bool no_proxy_covers(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = ascii_lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

std::string env_proxy_for(std::string_view url) {
  // Most machines set none of them: then every request is spared parsing its URL.
  auto https = env_either("HTTPS_PROXY", "https_proxy"), http = env_either("HTTP_PROXY", "http_proxy"),
       all = env_either("ALL_PROXY", "all_proxy");
  if (https.empty() && http.empty() && all.empty()) return {};
  auto parts = parse_url(url);
  if (parts.host.empty()) return {};
  if (no_proxy_covers(parts.host, env_either("NO_PROXY", "no_proxy"))) return {};
  std::string proxy;
  if (parts.scheme == "https")
    proxy = std::move(https);
  else if (parts.scheme == "http")
    proxy = std::move(http);
  return proxy.empty() ? all : proxy;
}

namespace {

struct Reason {
  long status;
  std::string_view phrase;
};

// The HTTP status code registry's phrases.
constexpr std::array kReasons = std::to_array<Reason>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

}  // namespace

std::string http_status_text(long status) {
  auto it = std::ranges::find(kReasons, status, &Reason::status);
  return std::to_string(status) + " " + std::string(it == kReasons.end() ? "<unknown status code>" : it->phrase);
}

Error bare_status_error(long status) {
  return Error(page_text("be.http.status", "服务器返回 {status}", {{"status", http_status_text(status)}}),
               ErrorKind::BareStatus)
      .with_http_status(status);
}

Error reply_decode_error(Error why) { return std::move(why).wrap("error decoding response body"); }

Result<nlohmann::json> response_json(const HttpResponse& resp) {
  if (!json_depth_within(resp.body))
    return fail(reply_decode_error(Error("nesting deeper than " + std::to_string(kMaxJsonDepth), ErrorKind::Parse)));
  try {
    return nlohmann::json::parse(resp.body);
  } catch (const nlohmann::json::exception& e) {
    return fail(reply_decode_error(Error(e.what(), ErrorKind::Parse)));
  }
}

std::optional<std::string> HttpHead::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

struct HttpClient::Shared {
  HttpClientConfig cfg;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Shared(HttpClientConfig c) : cfg(std::move(c)) {
    curl_global();
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* self) { static_cast<Shared*>(self)->locks[d].lock(); });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* self) { static_cast<Shared*>(self)->locks[d].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }
};

HttpClient::HttpClient(HttpClientConfig cfg) {
#ifdef VELTO_TESTING
  if (cfg.ca_file.empty())
    if (const char* ca = std::getenv("VELTO_TEST_CA_FILE"); ca && *ca) cfg.ca_file = ca;
#endif
  shared_ = std::make_shared<Shared>(std::move(cfg));
}

const HttpClientConfig& HttpClient::config() const { return shared_->cfg; }

namespace {

struct Transfer {
  const HttpRequest* req;
  CURL* easy;
  HttpResponse resp;
  bool head_sent = false;
  bool stopped_by_callback = false;
  std::size_t max_body = 0;
  bool body_too_large = false;
  bool follows_redirects = false;
  long reply_status = 0;           // of the reply whose headers are arriving
  std::string refused_redirect{};  // a Location that would leave the origin
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrs{nullptr, curl_slist_free_all};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve{nullptr, curl_slist_free_all};

  bool deliver_head() {
    if (head_sent) return true;
    head_sent = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
    if (req->on_head && !req->on_head(resp)) {
      stopped_by_callback = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new reply begins (redirect, 100 Continue)
    auto sp = line.find(' ');
    t->reply_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto name = ascii_lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (t->req->keep_origin && t->follows_redirects && name == "location" && t->reply_status >= 300 &&
        t->reply_status < 400) {
      char* current = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      auto target = origin_of(value, current ? current : t->req->url);
      if (target.empty() || target != origin_of(t->req->url)) {
        t->refused_redirect = value;
        return 0;
      }
    }
    t->resp.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * n);
  if (!t->deliver_head()) return 0;
  if (t->req->on_body) {
    if (!t->req->on_body(piece)) {
      t->stopped_by_callback = true;
      return 0;
    }
  } else {
    if (piece.size() > t->max_body - t->resp.body.size()) {
      t->body_too_large = true;
      return 0;
    }
    t->resp.body.append(piece);
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->req->cancel && t->req->cancel->load()) ? 1 : 0;
}

// Idle connections a client's share keeps: every worker of a parallel download
// with room for the client's other streamed requests beside them.
constexpr long kKeptConnections = 16;

long millis(Duration d) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// The receive buffer of streamed requests (large downloads): at libcurl's default
// of 16 KiB a gigabyte costs some 65,000 reads and as many polls.
constexpr long kStreamBuffer = 128 << 10;

// Sets every option of `t.req` on `t.easy`. `share` is the connection and DNS
// cache of the blocking path; transfers on the event loop use the loop's own.
void prepare(Transfer& t, const HttpClientConfig& cfg, CURLSH* share) {
  const HttpRequest& req = *t.req;
  CURL* easy = t.easy;
  t.follows_redirects = cfg.max_redirects > 0;
  t.max_body = cfg.max_body;
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  // The blocking path's cache is the client's share, used by every worker of a
  // parallel download at once; at libcurl's default size the connection a worker
  // just returned is closed again, and each ranged part pays a new handshake.
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kKeptConnections);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   long(std::chrono::duration_cast<std::chrono::seconds>(cfg.idle_keep).count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis(cfg.connect_timeout));
  if (req.on_body) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kStreamBuffer);
  if (!cfg.reuse_connections) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (auto total = req.timeout ? req.timeout : cfg.total_timeout)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millis(*total));
  if (req.low_speed_time) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, long(std::chrono::duration_cast<std::chrono::seconds>(*req.low_speed_time).count())));
  }
  if (cfg.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, long(cfg.max_redirects));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!cfg.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, cfg.ca_file.c_str());
#ifdef VELTO_TESTING
  // Test hosts with names of the outside world ("host:port:address", comma-separated)
  // reach stand-ins on this machine without touching the system's resolver.
  if (const char* r = std::getenv("VELTO_TEST_RESOLVE"); r && *r) {
    curl_slist* list = nullptr;
    for (auto entry : split_words(r, ",")) list = curl_slist_append(list, std::string(entry).c_str());
    t.resolve.reset(list);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, list);
  }
#endif
  std::string proxy = cfg.use_env_proxy ? env_proxy_for(req.url) : std::string();
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" = no proxy, never libcurl's own guess

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
  }

  curl_slist* hdrs = nullptr;
  auto has_header = [&](std::string_view name) {
    return std::any_of(req.headers.begin(), req.headers.end(),
                       [&](const auto& h) { return ascii_lower(h.first) == ascii_lower(name); });
  };
  for (const auto& [k, v] : cfg.default_headers)
    if (!has_header(k)) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");
  t.hdrs.reset(hdrs);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
}

// The outcome of a transfer that libcurl ended with `rc`; reads the handle's
// information, so it runs before the handle is reset.
Result<HttpResponse> finish(Transfer& t, CURLcode rc) {
  if (rc == CURLE_OK) {
    t.deliver_head();
    char* eff = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t.resp.effective_url = eff;
    return std::move(t.resp);
  }

  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  ErrorKind kind = ErrorKind::Network;
  if (!t.refused_redirect.empty()) {
    detail = "refused redirect to another origin (" + t.refused_redirect + ")";
  } else if (t.body_too_large) {
    detail = "response body larger than " + std::to_string(t.max_body) + " bytes";
  } else if (t.stopped_by_callback || rc == CURLE_ABORTED_BY_CALLBACK) {
    kind = ErrorKind::Cancelled;
  } else {
    // Nothing was sent yet when the failure happened before the request went out.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0)
      kind = ErrorKind::Connect;
    else if (rc == CURLE_OPERATION_TIMEDOUT)
      kind = ErrorKind::Timeout;
  }
  return fail(Error(detail, kind).wrap("error sending request for url (" + t.req->url + ")"));
}

Error cancelled_error(const HttpRequest& req) {
  return Error("request cancelled", ErrorKind::Cancelled).wrap("error sending request for url (" + req.url + ")");
}

// libcurl's multi interface driven by the runtime's event loop: a request waits for
// its sockets in the reactor instead of holding a thread. Every libcurl call runs
// under one lock, on whichever runtime thread has something for it. Connections
// idle here are kept in the loop's own cache, apart from the blocking path's, so a
// socket the reactor watches is never used by another thread.
//
// The request's road has no hand-over between threads: the calling task starts the
// transfer itself, and the thread that reads the reply resumes the task at once,
// after leaving the lock. On a kept connection a thread wake-up costs more than the
// whole exchange.
class CurlLoop {
 public:
  // Called exactly once with the request's outcome, outside the loop's lock. `now`:
  // from a handler of the event loop, where the waiting task may run at once;
  // otherwise from within the request's own start or cancellation, where it must not.
  using Done = std::move_only_function<void(Result<HttpResponse>, bool now)>;

  static CurlLoop& get() { return process_wide<CurlLoop>(); }

  // Starts `req` on the calling thread; `owner` keeps `cfg` alive until the request
  // ends. The returned function cancels the request from any thread.
  std::function<void()> start(std::shared_ptr<const void> owner, const HttpClientConfig* cfg, HttpRequest req,
                              Done done) {
    auto op = std::make_shared<Op>(std::move(owner), cfg, std::move(req), std::move(done));
    locked(false, [&] { begin(op); });
    return [this, weak = std::weak_ptr<Op>(op)] {
      locked(false, [&] {
        if (auto op = weak.lock(); op && active_.contains(op->t.easy)) end(op->t.easy, std::nullopt);
      });
    };
  }

 private:
  template <class T>
  friend T& ::velto::process_wide();
  struct Op {
    Op(std::shared_ptr<const void> o, const HttpClientConfig* c, HttpRequest r, Done d)
        : owner(std::move(o)), cfg(c), req(std::move(r)), done(std::move(d)) {
      t.req = &req;
    }
    std::shared_ptr<const void> owner;
    const HttpClientConfig* cfg;
    HttpRequest req;
    Transfer t{};
    Done done;
    std::optional<Result<HttpResponse>> outcome;  // set when the transfer has ended
  };

  struct Socket {
    Socket(asio::any_io_executor ex, int fd) : d(std::move(ex), fd) {}
    asio::posix::stream_descriptor d;
    int want = 0;
    bool reading = false, writing = false, gone = false;
  };

  CurlLoop() : timer_(runtime_executor()) {
    curl_global();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  // Runs `f`, which calls into libcurl, under the lock, then hands the requests it
  // ended their outcomes (see Done for `now`).
  template <class F>
  void locked(bool now, F&& f) {
    std::vector<std::shared_ptr<Op>> ended;
    {
      std::lock_guard lock(mu_);
      f();
      act_if_due();
      ended.swap(ended_);
    }
    for (auto& op : ended) op->done(std::move(*op->outcome), now);
  }

  void begin(const std::shared_ptr<Op>& op) {
    CURL* easy = HandlePool::get().take();
    if (!easy) {
      op->outcome = fail("HTTP client unavailable", ErrorKind::Network);
      ended_.push_back(op);
      return;
    }
    op->t.easy = easy;
    prepare(op->t, *op->cfg, nullptr);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, op.get());
    active_.emplace(easy, op);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) end(easy, CURLE_FAILED_INIT);
  }

  // Ends the transfer on `easy` with libcurl's code, or as cancelled without one.
  void end(CURL* easy, std::optional<CURLcode> rc) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    auto op = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    op->outcome = rc ? finish(op->t, *rc) : Result<HttpResponse>(fail(cancelled_error(op->req)));
    HandlePool::get().give_back(easy);
    ended_.push_back(std::move(op));
  }

  // Tells libcurl what happened on `s` (or that its timer is due), ends the
  // transfers it reports done, and acts again as long as it asks to at once.
  void action(curl_socket_t s, int events) {
    for (;;) {
      int running = 0;
      curl_multi_socket_action(multi_, s, events, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left))
        if (m->msg == CURLMSG_DONE) end(m->easy_handle, m->data.result);
      if (!std::exchange(act_now_, false)) return;
      s = CURL_SOCKET_TIMEOUT;
      events = 0;
    }
  }

  // Runs libcurl's timeout action when the last call into it asked for one at once.
  void act_if_due() {
    if (std::exchange(act_now_, false)) action(CURL_SOCKET_TIMEOUT, 0);
  }

  void arm(const std::shared_ptr<Socket>& sock, curl_socket_t s) {
    auto wait = [&](bool Socket::* pending, int flag, asio::posix::descriptor_base::wait_type type, int select) {
      if (!(sock->want & flag) || (*sock).*pending) return;
      (*sock).*pending = true;
      sock->d.async_wait(type, [this, sock, s, pending, select](boost::system::error_code ec) {
        locked(true, [&] {
          (*sock).*pending = false;
          if (ec || sock->gone) return;
          action(s, select);
          if (!sock->gone) arm(sock, s);
        });
      });
    };
    wait(&Socket::reading, CURL_POLL_IN, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    wait(&Socket::writing, CURL_POLL_OUT, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
  }

  // A socket is watched by the thread whose call into libcurl announced it: for a
  // request, the one that sent it. That thread then reads the reply and resumes the
  // waiting task itself.
  static asio::any_io_executor socket_executor() {
    auto* io = Runtime::this_thread_io();
    return io ? io->get_executor() : runtime_executor();
  }

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<CurlLoop*>(user);
    auto it = self->sockets_.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) {
        it->second->gone = true;
        it->second->d.release();  // libcurl closes the descriptor itself; this only stops watching it
        self->sockets_.erase(it);
      }
      return 0;
    }
    if (it == self->sockets_.end())
      it = self->sockets_.emplace(s, std::make_shared<Socket>(socket_executor(), s)).first;
    it->second->want = what;
    self->arm(it->second, s);
    return 0;
  }

  // libcurl moves its deadline with nearly every step of a request (a time-out set,
  // then cleared). Cancelling a waiting timer costs a thread wake-up for the aborted
  // wait, so the timer is moved only when the deadline comes earlier; a timer that
  // fires before a deadline that moved later waits again for the rest.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<CurlLoop*>(user);
    self->deadline_.reset();
    if (ms == 0) {
      // "Act now" comes with every new request. libcurl must not be re-entered from
      // here, so the call that led here acts when it returns (act_if_due), sparing
      // the request a trip through the reactor's timer.
      self->act_now_ = true;
    } else if (ms > 0) {
      self->deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      if (!self->timer_armed_ || *self->deadline_ < self->timer_.expiry()) self->arm_timer();
    }
    return 0;
  }

  void arm_timer() {
    timer_armed_ = true;
    timer_.expires_at(*deadline_);
    timer_.async_wait([this, round = ++timer_round_](boost::system::error_code ec) {
      if (ec) return;
      locked(true, [&] {
        if (round != timer_round_) return;  // moved meanwhile; a newer wait is on
        timer_armed_ = false;
        if (!deadline_) return;
        if (std::chrono::steady_clock::now() < *deadline_)
          arm_timer();
        else
          action(CURL_SOCKET_TIMEOUT, 0);
      });
    });
  }

  std::mutex mu_;
  // All guarded by mu_:
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's, if any
  bool timer_armed_ = false;
  std::uint64_t timer_round_ = 0;  // of the latest wait on timer_
  CURLM* multi_ = nullptr;
  bool act_now_ = false;  // libcurl asked for its timeout action at once
  std::unordered_map<CURL*, std::shared_ptr<Op>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::vector<std::shared_ptr<Op>> ended_;  // ended under the lock, to be told after it
};

}  // namespace

Task<Result<HttpResponse>> HttpClient::send(HttpRequest req) const {
  auto self = *this;               // keeps the client's settings alive while the request runs
  if (req.on_head || req.on_body)  // the caller's callbacks may block: keep them off the event loop
    co_return co_await on_blocking([self, req = std::move(req)] { return self.send_blocking(req); });

  auto init = [self, &req](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, runtime_executor());
    auto done = [h = std::move(handler), ex](Result<HttpResponse> r, bool now) mutable {
      auto resume = [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); };
      // dispatch runs the task right here when its executor is free; defer lets the
      // current handler end first and then runs it on this thread, without a wake-up.
      if (now)
        asio::dispatch(ex, std::move(resume));
      else
        asio::defer(ex, std::move(resume));
    };
    auto cancel = CurlLoop::get().start(self.shared_, &self.shared_->cfg, std::move(req), std::move(done));
    if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel(); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      std::move(init), asio::use_awaitable);
}

Result<HttpResponse> HttpClient::send_blocking(const HttpRequest& req) const {
  CURL* easy = HandlePool::get().take();
  if (!easy) return fail("HTTP client unavailable", ErrorKind::Network);
  auto give_back = [](CURL* h) { HandlePool::get().give_back(h); };
  std::unique_ptr<CURL, decltype(give_back)> easy_guard(easy, give_back);

  Transfer t{&req, easy, {}};
  prepare(t, shared_->cfg, shared_->share);
  return finish(t, curl_easy_perform(easy));
}

}  // namespace velto
