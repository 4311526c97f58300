// Files dragged onto the window: the shell reports each drag to the page as the
// event "file-drop" {"type": "enter", "leave" or "drop", "paths": [...]}, and the
// paths of every drop in this run are remembered. They are the only files the page
// may have read through chat_read_file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace velto {

void report_file_drop(App& app, std::string_view type, std::vector<std::string> paths);

// Whether `path` was among the paths of a drop in this run, byte for byte.
bool was_dropped(std::string_view path);

}  // namespace velto
