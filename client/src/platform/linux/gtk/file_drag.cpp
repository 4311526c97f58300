#include "platform/linux/gtk/file_drag.hpp"

#include <gtk/gtk.h>

#include "platform/linux/gtk/guarded.hpp"
#include "util/text.hpp"

namespace velto::platform {

namespace {

// One drag at a time: GTK reports a drop as a leave followed at once by the drop,
// so a leave is only told when no drop followed it.
struct DragState {
  FileDragReport report;
  bool inside = false;
  bool dropping = false;
  std::vector<std::string> paths;
};

std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return paths;
  for (gchar** u = uris; *u; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(utf8_lossy(file));
      g_free(file);
    }
  }
  g_strfreev(uris);
  return paths;
}

void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer self) {
  guarded("file drag", [data, self] {
    auto* s = static_cast<DragState*>(self);
    auto paths = local_paths(data);
    if (paths.empty()) return;
    s->paths = std::move(paths);
    if (!s->inside) {
      s->inside = true;
      s->report("enter", s->paths);
    }
    if (s->dropping) {
      s->dropping = s->inside = false;
      s->report("drop", s->paths);
    }
  });
}

gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self) {
  guarded("file drag", [self] {
    auto* s = static_cast<DragState*>(self);
    if (s->inside && !s->paths.empty()) {
      s->inside = false;
      s->report("drop", s->paths);
    } else {
      s->dropping = true;  // the data is still on its way
    }
  });
  return FALSE;
}

gboolean leave_later(gpointer self) {
  guarded("file drag", [self] {
    auto* s = static_cast<DragState*>(self);
    if (s->inside && !s->dropping) {
      s->inside = false;
      s->report("leave", s->paths);
    }
  });
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) { g_idle_add(leave_later, self); }

void free_state(gpointer self, GClosure*) { delete static_cast<DragState*>(self); }

}  // namespace

void watch_file_drags(GtkWidget* view, FileDragReport report) {
  auto* state = new DragState{std::move(report)};
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  // The last handler connected frees the state with the view.
  g_signal_connect_data(view, "drag-leave", G_CALLBACK(on_leave), state, free_state, GConnectFlags(0));
}

}  // namespace velto::platform
