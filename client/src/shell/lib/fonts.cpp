#include "shell/lib/fonts.hpp"

#include <exception>

#include "platform/fonts.hpp"

namespace velto {

json font_families_json() {
  json out = json::array();
  for (const auto& f : platform::fold_font_faces(platform::system_font_faces()))
    out.push_back({{"name", f.name}, {"local", f.local}, {"mono", f.mono}});
  return out;
}

Task<Result<json>> system_fonts_command(App&, const CommandArgs&) {
  // The listing itself never fails (unreadable fonts are left out); only the
  // blocking task can, and its failure is the command's.
  try {
    co_return co_await on_blocking(font_families_json);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

}  // namespace velto
