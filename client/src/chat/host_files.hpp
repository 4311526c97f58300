// The chat's commands on this machine rather than in the VM: reading a dropped file
// for an attachment, saving an export, opening a project file in the code editor,
// choosing a folder, listing a project's files for "@" completion, and desktop
// notifications. File reads and walks run on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// The largest file chat_read_file hands to the page.
constexpr std::uint64_t kChatReadMax = 30u << 20;
// The most paths chat_files lists.
constexpr std::size_t kChatFilesMax = 20'000;

Task<Result<json>> chat_read_file_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_export_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_open_file_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_pick_dir_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_files_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_notify_command(App& app, const CommandArgs& args);

// What chat_read_file answers for a path (dropped or not: the caller checks that).
Result<json> read_chat_file(const std::string& path);

// The file name an export offers for a conversation's title, without ".md".
std::string export_name(std::string_view title);

// The canonical file that chat_open_file opens for `path` within `dir`.
Result<std::filesystem::path> project_file(const std::string& dir, const std::string& path);

struct ProjectFiles {
  std::vector<std::string> files;
  bool more = false;
};
// The project's files for completion, relative to `dir`: see chat_files.
ProjectFiles list_project_files(const std::filesystem::path& dir);

}  // namespace velto
