// Global TUN mode of the host proxy: the privileged helper run of the client.
//
// Built so far: the helper's side of the connection set-up. The helper connects
// to the client on 127.0.0.1, proves itself with the token in its first line and
// then stays connected until the client closes the connection. Running the core
// and the rest of the line protocol join with the host proxy service.
// Runs on the calling thread with blocking sockets; the helper has no runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velto {

// The helper mode of the client executable: returns the process exit status,
// 0 when the client ended the session, 1 on any error.
int run_tun_helper(std::uint16_t port, const std::string& token, const std::filesystem::path& core);

}  // namespace velto
