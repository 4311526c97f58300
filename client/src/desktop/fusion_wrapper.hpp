// Wrapper applications of fusion windows: a copy of the prepared viewer per
// application (<data>/fusion/apps/<key>.app) with its own name, bundle identifier
// and, when the VM supplies one, its own icon, so that the Dock and the application
// switcher show the VM's application rather than one generic viewer.
//
// Steps of the fusion launch, run on its task after ensure_viewer; the tools (cp,
// plutil, sips, iconutil, codesign) are awaited as child processes one at a time.
// Keeps no state of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

class VmSsh;

// The name the wrapper shows: "Claude (VM)" for "claude", "终端 (VM)" otherwise.
std::string wrapper_app_name(std::string_view key);
// Its bundle identifier: a fixed prefix followed by the key.
std::string wrapper_app_identifier(std::string_view key);

// The icon in the VM's answer to the fusion script's icon command (one line of
// Base64): PNG bytes, or nothing for an empty, undecodable, oversized or non-PNG
// answer.
std::optional<std::string> icon_from_answer(std::string_view answer);

// Asks the fusion script in the VM (`script`, its path there) for the application's
// icon, within 20 s; nothing on any failure, which never ends the launch.
Task<std::optional<std::string>> fetch_app_icon(VmSsh& session, std::string script, std::string key);

// Builds <data>/fusion/apps/<key>.app from `viewer`, or reuses it when it exists and
// carries its own icon exactly when `icon` is given; returns the path of its
// program, <app>/Contents/MacOS/Xpra.
Task<Result<std::filesystem::path>> ensure_wrapper_app(std::string key, std::filesystem::path viewer,
                                                       std::optional<std::string> icon);

}  // namespace velto
