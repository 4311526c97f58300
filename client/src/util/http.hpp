// HTTP(S) client over libcurl: the one way the client talks to the outside world
// (service API, discovery, downloads, the proxy core's controller).
//
// An HttpClient holds per-client settings (default headers, time-outs, trust). It is
// cheap to copy (copies share the settings) and safe to use from many tasks at once.
// send() runs a request on the runtime's event loop (libcurl's multi interface): the
// task waits without holding a thread, idle connections are reused, and a task that
// stops waiting (cancellation) ends the transfer. Streaming requests (on_head/on_body)
// and send_blocking() run on the calling or blocking-pool thread with a connection
// cache of their own, since the caller's callbacks may block.
//
// Proxies: the standard variables are read in both cases (HTTPS_PROXY/https_proxy,
// HTTP_PROXY/http_proxy, ALL_PROXY/all_proxy, NO_PROXY/no_proxy) and the proxy is set
// on every request explicitly, so the outcome never depends on libcurl's own rules.
//
// Failures of the transfer are errors of kind Network, or Connect when the request
// failed while the connection was still being set up (nothing was sent yet), or
// Cancelled when the request's cancel flag or on_head/on_body stopped it. A reply with
// any status is a success here; callers map statuses to their own errors.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

struct Curl_URL;  // libcurl's URL handle (CURLU)

namespace velto {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientConfig {
  HttpHeaders default_headers;
  Duration connect_timeout = std::chrono::seconds(10);
  std::optional<Duration> total_timeout;  // per request; none = no limit
  int max_redirects = 10;                 // 0 = do not follow redirects
  Duration idle_keep = std::chrono::seconds(90);
  // Trust anchors: empty = the system's web roots. Test builds default it to
  // VELTO_TEST_CA_FILE when that variable is set.
  std::string ca_file;
  bool use_env_proxy = true;
  // false: every request opens its own connection and closes it afterwards.
  bool reuse_connections = true;
  // The most a reply body kept in memory may hold (streamed bodies are not counted);
  // a longer one ends the request with a Network error saying so, having kept no more.
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

// Status line and headers of the final reply (after redirects).
struct HttpHead {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in arrival order
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpResponse : HttpHead {
  std::string body;  // empty when the request streamed it through on_body
  std::string effective_url;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  std::optional<Duration> timeout;  // replaces the client's total time-out
  // Ends the transfer when fewer than `low_speed_bytes` arrive per `low_speed_time`.
  std::optional<Duration> low_speed_time;
  long low_speed_bytes = 1;
  // Streaming: on_head is called once before the first body byte of the final
  // reply; on_body receives the body piece by piece. Returning false stops the
  // transfer (the result is then a Cancelled error).
  std::function<bool(const HttpHead&)> on_head;
  std::function<bool(std::string_view)> on_body;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Follow only redirects that stay on the request's origin (scheme, host, port);
  // a redirect elsewhere ends the request with an error instead. For requests whose
  // body carries credentials.
  bool keep_origin = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig cfg = {});

  Task<Result<HttpResponse>> send(HttpRequest req) const;
  // The same, for code that already runs on the blocking pool.
  Result<HttpResponse> send_blocking(const HttpRequest& req) const;

  const HttpClientConfig& config() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A status as people read it: the code, a blank and its standard reason phrase
// ("404 Not Found"), or "<unknown status code>" for numbers the registry lacks.
std::string http_status_text(long status);

// The error of an answer that failed with `status` and said nothing of its own:
// "服务器返回 " and the status text, kind BareStatus, with the status.
Error bare_status_error(long status);

// The decode failure of a reply body whose reader failed with `why`.
Error reply_decode_error(Error why);

// The whole body of a reply as one JSON value, or the decode failure.
Result<nlohmann::json> response_json(const HttpResponse& resp);

// A URL read by libcurl's parser (the one URL parser of the client), owning the
// parser's handle. A plain value; use one object from one thread at a time.
class ParsedUrl {
 public:
  enum class Part { Scheme, User, Password, Host, Port, Path, Query, Fragment };

  // `url` parsed; relative to `base` when a base is given (it must parse too).
  // Schemes libcurl does not support are refused unless `any_scheme`. None when the
  // text does not parse.
  static std::optional<ParsedUrl> parse(std::string_view url, std::string_view base = {}, bool any_scheme = false);

  // The part as the parser gives it (the host of an IPv6 address in brackets); the
  // port falls back to the scheme's default. None when the URL has no such part.
  std::optional<std::string> get(Part part) const;

 private:
  struct Free {
    void operator()(Curl_URL* h) const;
  };
  explicit ParsedUrl(Curl_URL* h) : h_(h) {}
  std::unique_ptr<Curl_URL, Free> h_;
};

// The scheme and host of an absolute URL, both in lower case (an IPv6 host without
// its brackets); empty parts when libcurl's parser refuses the text.
struct UrlParts {
  std::string scheme, host;
};
UrlParts parse_url(std::string_view url);

// The host of `url` as the parser gives it (an IPv6 address in brackets) when the
// text begins with exactly "<scheme>://" followed by the host, parses, names a host
// and carries no user information; none otherwise. A prefix test alone would let "https://user@evil",
// "http://127.0.0.1@evil" or a host-less text through.
std::optional<std::string> web_address_host(std::string_view url, std::string_view scheme);

// The proxy URL the environment asks for `url` (both letter cases), or empty when
// none applies (also when NO_PROXY covers the host).
std::string env_proxy_for(std::string_view url);

}  // namespace velto
