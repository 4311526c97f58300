// Linux answers for the machine facts: /proc/meminfo, sysconf, statvfs and
// /etc/os-release.
#include "platform/host_facts.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "util/page_text.hpp"
#include "util/text.hpp"

namespace velto::platform {

namespace {

// PRETTY_NAME of os-release, else NAME, else "Linux".
std::string os_label() {
  std::ifstream in("/etc/os-release");
  std::string line, name;
  while (std::getline(in, line)) {
    std::string_view l(line);
    for (std::string_view key : {"PRETTY_NAME=", "NAME="}) {
      // The key must open the line, so a PRETTY_NAME= line is not also read as NAME=.
      if (!l.starts_with(key)) continue;
      auto value = l.substr(key.size());
      // Strips one matching pair of quotes; the size check keeps a lone quote from counting as
      // both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      // PRETTY_NAME ends the search at once, while NAME is only remembered, since a PRETTY_NAME
      // may still follow.
      if (key == "PRETTY_NAME=" && !value.empty()) return std::string(value);
      if (key == "NAME=") name = value;
    }
  }
  return name.empty() ? "Linux" : name;
}

}  // namespace

bool mac_fact_tools() {
#ifdef VELTO_TESTING
  const char* v = std::getenv("VELTO_TEST_MAC_FACTS");
  return v && std::string_view(v) == "1";
#else
  return false;
#endif
}

Result<NativeFacts> native_facts(const std::filesystem::path& folder) {
  NativeFacts facts;
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    auto words = split_words(line);
    // The kernel counts in kB: "MemTotal: 2048 kB" becomes 2048 * 1024 = 2097152 bytes.
    if (words.size() >= 2 && words[0] == "MemTotal:")
      facts.memory_bytes = std::strtod(std::string(words[1]).c_str(), nullptr) * 1024;
  }
  if (facts.memory_bytes <= 0) return fail(page_text("be.pre.no_memory", "读不到内存大小"));
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which must not reach the unsigned cast.
  facts.logical_cpus = cpus > 0 ? static_cast<std::uint32_t>(cpus) : 1;
  struct statvfs st{};
  // Blocks open to unprivileged users, multiplied as doubles so the product cannot overflow an
  // integer. A failed statvfs leaves the field untouched and the call still succeeds.
  if (::statvfs(folder.c_str(), &st) == 0) facts.free_bytes = double(st.f_bavail) * double(st.f_frsize);
  facts.os_label = os_label();
  return facts;
}

}  // namespace velto::platform
