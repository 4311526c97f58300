/*
 * Gives each known pasteboard error a fixed wording, lets an unknown one speak through its own
 * description if it has one, and makes the plain host refuse to open a pasteboard.
 */
#include "platform/pasteboard.hpp"

#include "platform/shell.hpp"

namespace velto::platform {

std::string PasteboardError::text() const {
  switch (kind) {
    case Kind::NoImage:
      return "剪贴板里没有图片";
    case Kind::NotSupported:
      return "系统不支持读取剪贴板";
    case Kind::Occupied:
      return "剪贴板正被别的程序占用";
    case Kind::ConversionFailure:
      return "剪贴板里的图片转换失败";
    case Kind::Unknown:
      break;
  }
  return description.empty() ? "未知错误" : description;
}

Result<std::unique_ptr<Pasteboard>> Host::open_pasteboard() { return fail("没有桌面窗口，读不到系统剪贴板"); }

}  // namespace velto::platform
