// Small facts about network addresses that several areas share.
//
// Pure functions, thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto {

// True for this machine's own addresses: 127.0.0.0/8, ::1, and 127.0.0.0/8 written
// as an IPv4-mapped IPv6 address (::ffff:127.0.0.1), which is how a dual-stack
// socket sees an IPv4 loopback peer.
bool is_loopback(const boost::asio::ip::address& address);

// "<host>:<port>", the host in brackets when it holds a ":" (an IPv6 address).
std::string format_host_port(std::string_view host, std::uint16_t port);

}  // namespace velto
