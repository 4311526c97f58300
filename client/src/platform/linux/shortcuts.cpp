// Linux writes the primary modifier of a shortcut as "Ctrl".
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace velto::platform {

// Cuts modifiers off the front at each "+" and keeps what remains as the key: "CmdOrCtrl+Shift+K"
// gives "Ctrl+Shift+K". Other modifiers pass unchanged, as does a text without "+".
std::string shortcut_label(std::string_view accelerator) {
  std::string out;
  for (auto plus = accelerator.find('+'); plus != std::string_view::npos; plus = accelerator.find('+')) {
    auto modifier = accelerator.substr(0, plus);
    const bool primary = modifier == "CmdOrCtrl" || modifier == "CommandOrControl" || modifier == "Cmd";
    out += primary ? std::string_view("Ctrl") : modifier;
    out += '+';
    accelerator.remove_prefix(plus + 1);
  }
  return out += accelerator;
}

}  // namespace velto::platform
