#include "hostproxy/tun.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <nlohmann/json.hpp>

#include "util/fd.hpp"

namespace velto {

namespace {

// Reads until the client closes the connection; true for an orderly end.
bool wait_for_close(int fd) {
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
  }
}

}  // namespace

int run_tun_helper(std::uint16_t port, const std::string& token, const std::filesystem::path&) {
  // A client that goes away makes the write fail (status 1) instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write_all(fd.get(), nlohmann::json{{"hello", token}}.dump() + "\n") && wait_for_close(fd.get());
  return ok ? 0 : 1;
}

}  // namespace velto
