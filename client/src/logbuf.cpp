// Interim implementation: the full log (ring, file, redaction) replaces this file.
#include "logbuf.hpp"

#include <cstdio>
#include <mutex>
#include <set>

namespace velto {

namespace {
// Guards the set below, for adding and for masking.
std::mutex g_secrets_mu;
// Created on first use, so a secret can be registered even during static initialisation.
std::set<std::string, std::less<>>& secrets() {
  static std::set<std::string, std::less<>> s;
  return s;
}
}  // namespace

nlohmann::ordered_json LogEntry::to_json() const {
  return {{"ts", ts}, {"level", level}, {"tag", tag}, {"msg", msg}};
}

void register_secret(std::string_view value) {
  // Masking very short values would blank out pieces of ordinary words.
  if (value.size() < 4) return;
  std::lock_guard lk(g_secrets_mu);
  secrets().emplace(value);
}

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  std::lock_guard lk(g_secrets_mu);
  // Each search goes on behind the inserted mark, so a secret that also occurs inside the mark
  // cannot make the loop endless.
  for (const auto& s : secrets())
    for (std::size_t pos = 0; (pos = out.find(s, pos)) != std::string::npos; pos += kHiddenMark.size())
      out.replace(pos, s.size(), kHiddenMark);
  return out;
}

std::string redact_message(std::string_view msg) { return mask_secrets(msg); }

void app_log(std::string_view level, std::string_view tag, std::string_view msg) {
  // The views need not end in a zero byte, hence the explicit lengths. Only the message is masked;
  // level and tag are printed as given.
  std::fprintf(stderr, "%.*s %.*s %s\n", int(level.size()), level.data(), int(tag.size()), tag.data(),
               redact_message(msg).c_str());
}

std::vector<LogEntry> log_snapshot(std::size_t) { return {}; }
std::string log_file_path() { return {}; }
void rotate_log_file() {}
void set_log_sink(LogSink) {}

}  // namespace velto
