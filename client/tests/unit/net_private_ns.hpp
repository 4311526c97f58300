// Test fixture of the network path's unit tests: the test process enters network
// and mount namespaces of its own before any thread starts, so that sockets,
// routes and name lookups stay inside it. /etc/hosts is replaced by a fixed table
// and the resolver points at the namespace's own (closed) loopback port 53, so no
// lookup can leave the machine. The namespaces end with the process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velto::test {

inline constexpr const char* kTestHosts =
    "127.0.0.1 localhost self.test\n"
    "203.0.113.7 mixed.test\n"
    "198.18.0.5 mixed.test\n";

inline bool write_file(const std::string& path, const char* text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fputs(text, f);
  return std::fclose(f) == 0;
}

inline bool bind_over(const char* target, const char* text) {
  std::string path =
      std::string("/tmp/velto-net-test-") + std::to_string(::getpid()) + "-" + std::to_string(::random());
  if (!write_file(path, text)) return false;
  bool ok = ::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path.c_str());  // the bind mount keeps the file alive
  return ok;
}

inline bool enter_private_network() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (std::system("ip link set lo up") != 0) return false;
  return bind_over("/etc/hosts", kTestHosts) &&
         bind_over("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
}

// True when the process runs in its private network; tests skip otherwise.
inline const bool kPrivateNetwork = enter_private_network();

}  // namespace velto::test

#define REQUIRE_PRIVATE_NETWORK() \
  if (!::velto::test::kPrivateNetwork) GTEST_SKIP() << "needs root for a private network namespace"
