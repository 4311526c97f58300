/*
 * Recognises loopback addresses in their IPv4, IPv6 and mapped forms, and joins host and port into
 * one text.
 */
#include "util/net.hpp"

namespace velto {

bool is_loopback(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  auto v6 = address.to_v6();
  // Mapped addresses need their own test: v6.is_loopback() accepts ::1 only.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_bytes()[0] == 127;
  return v6.is_loopback();
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  auto shown = host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  return shown + ":" + std::to_string(port);
}

}  // namespace velto
