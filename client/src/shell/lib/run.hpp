// Start-up of velto-client: run() is the program's only entry point after main.
//
// The process is either the privileged TUN helper (decided once, from the command
// line, before anything else; it never opens a window) or the interactive client:
// panic hook, clean-up of the proxy variables that point at the client's own host
// proxy, AppState, the shell with its handlers, and the event loop, whose end ends
// the process. A second start hands over to the running client and ends there.
//
// SIGINT and SIGTERM are held from run()'s first lines until the event loop listens
// for them, so that one arriving during the start is an exit request like any other,
// taken once the loop runs; once the exit has begun, further ones are absorbed.
//
// run() is called once on the main thread. The other functions are pure or touch
// only the process environment; they are exposed for the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shell.hpp"

namespace velto {

struct App;

// The command line of helper mode: "--tun-helper" <port> <token file> <core path>.
struct HelperArgs {
  std::uint16_t port = 0;
  std::filesystem::path token_file;
  std::filesystem::path core;
};
struct NotHelper {};
// What the command line asks for: the normal client, a helper run, or an immediate
// exit status (2 for argument errors, 1 for a core path that is not usable).
using StartMode = std::variant<NotHelper, HelperArgs, int>;
StartMode read_start_mode(const std::vector<std::string>& args);

// When the command line asks for helper mode, runs it and returns its exit status;
// otherwise nothing.
std::optional<int> run_helper_mode(const std::vector<std::string>& args);

// Decimal digits with at most one leading "+", 0 to 65535.
std::optional<std::uint16_t> parse_helper_port(std::string_view text);

// True when the variable's value, trailing "/" removed, is exactly `own_proxy`
// ("http://127.0.0.1:<port>") and valid UTF-8.
bool names_own_proxy(std::string_view value, std::string_view own_proxy);

// Removes HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their lower-case forms when they
// name the host proxy's own address (its port from hostproxy.json, 7899 by default).
void clean_proxy_env();

// The main window's smallest size in logical pixels.
inline constexpr int kMainMinWidth = 860;
inline constexpr int kMainMinHeight = 680;

platform::ShellConfig main_shell_config();

// A second start handed over to the running client: bring its window forward.
void single_instance_callback(App& app);

// Holds SIGINT and SIGTERM: blocks them in the calling thread, which every thread
// started later inherits, and records one that still reaches a thread unblocked.
// Called before the process starts any thread. The process runner's children start
// with nothing blocked; the web view's helper processes, started during the start,
// keep the two blocked, so a Ctrl+C to the terminal's group cannot end one while it
// is being launched (which ends the client too). They end with the client through
// their connection to it.
void hold_exit_signals();

// On the main thread once the event loop listens (the shell's handlers are in
// place): unblocks the two there, so that those held are delivered to the shell now.
void release_exit_signals();

// The exit has begun (main thread): later SIGINT and SIGTERM are held until the
// process ends and never end it on their own.
void absorb_exit_signals();

[[noreturn]] void run(int argc, char** argv, platform::ShellFactory make_shell);

}  // namespace velto
