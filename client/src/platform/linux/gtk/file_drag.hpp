// Files dragged from the desktop onto the web view: each drag is reported as it
// enters, leaves or is dropped, with the local paths it carries. The web view still
// takes the drag as it would without this. Main thread only (GTK).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace velto::platform {

using FileDragReport = std::function<void(std::string_view type, std::vector<std::string> paths)>;

// Reports the drags on `view` ("enter", "leave", "drop") for as long as it lives.
void watch_file_drags(GtkWidget* view, FileDragReport report);

}  // namespace velto::platform
