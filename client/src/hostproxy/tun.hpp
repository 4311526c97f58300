// Global TUN mode of the host proxy: the privileged helper run of the client, and
// the proofs both ends of its connection give.
//
// The client starts a second run of its own executable as administrator with
// "--tun-helper <port> <token file> <core path>". That run reads the one-time token
// from the file (which the client made for it alone) and removes it, connects to
// the client on 127.0.0.1 and exchanges JSON lines with it:
//
//   helper  {"hello": N, "proof": H}  N 32 random hex digits, H = tun_link_proof(token, "velto-tun-helper:", N)
//   client  {"proof": P}              P = tun_link_proof(token, "velto-tun-client:", N), within 5 s
//   client  {"cfg": {...}}            stop the running core and start one with this configuration
//   client  {"stop": ...}             stop the core and end (wins over "cfg" in one message)
//   helper  {"log": "..."}            one line of the core's error output
//   helper  {"exit": "..."}           the core ended on its own or could not be started
//
// Neither side sends the token itself. Before every start the helper copies the
// core into a folder of its own while taking its SHA-256, and starts the copy only
// when that digest is the one the build pins: the bundle folder is the user's, and
// a root process must not run whatever it finds there. The core is killed when the
// helper dies (a parent-death signal), so it never outlives it.
//
// Runs on the calling thread with blocking sockets; the helper has no runtime. One
// pump thread per started core forwards its error output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velto {

inline constexpr std::string_view kTunHelperSide = "velto-tun-helper:";
inline constexpr std::string_view kTunClientSide = "velto-tun-client:";

// Lower-case hex HMAC-SHA256 keyed with the token's characters, of `side` followed
// by `nonce`.
std::string tun_link_proof(std::string_view token, std::string_view side, std::string_view nonce);

// True for exactly 32 lower-case hex digits.
bool is_tun_token(std::string_view text);

// Reads the token from the file the client made: a regular file, not reached
// through a final symbolic link, holding the 32 characters and at most a final line
// feed. A file so taken is removed; nothing else is. Empty on any refusal.
std::string take_tun_token_file(const std::filesystem::path& file);

// The helper mode of the client executable: returns the process exit status, 0 when
// the client ended the session, 1 on any error before it (token file, connection,
// the client's proof).
int run_tun_helper(std::uint16_t port, const std::filesystem::path& token_file, const std::filesystem::path& core);

}  // namespace velto
