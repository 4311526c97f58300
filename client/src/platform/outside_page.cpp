// The answer of a host without a desktop to an outside page.
#include "platform/shell.hpp"
#include "util/page_text.hpp"

namespace velto::platform {

Status Host::open_outside_page(const OutsidePage&, OutsidePageHandlers) {
  return fail(page_text("be.shell.no_desktop", "这里没有桌面，不能打开窗口"));
}

}  // namespace velto::platform
