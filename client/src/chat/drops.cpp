/*
 * Remembers dropped paths in one set behind a mutex for the life of the process; was_dropped looks
 * a path up there.
 */
#include "chat/drops.hpp"

#include <mutex>
#include <set>

namespace velto {

namespace {

struct Dropped {
  std::mutex mu;
  std::set<std::string, std::less<>> paths;
};

Dropped& dropped() {
  static auto* d = new Dropped;
  return *d;
}

}  // namespace

void report_file_drop(App& app, std::string_view type, std::vector<std::string> paths) {
  // Stored before the event goes out, so a page that asks for a file at once finds its path here.
  if (type == "drop") {
    auto& d = dropped();
    std::lock_guard lock(d.mu);
    d.paths.insert(paths.begin(), paths.end());
  }
  json payload = json::object();
  payload["type"] = type;
  payload["paths"] = std::move(paths);
  emit_event(app, "file-drop", payload);
}

bool was_dropped(std::string_view path) {
  auto& d = dropped();
  std::lock_guard lock(d.mu);
  return d.paths.contains(path);
}

}  // namespace velto
