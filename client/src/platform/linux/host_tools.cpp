/*
 * Builds command lines for desktop dialogs, terminals and the clipboard; nothing runs here,
 * callers get a spec or a shell string.
 */
#include "platform/host_tools.hpp"

namespace velto::platform {

ProcessSpec folder_chooser(const std::string& prompt, const std::string& start_dir,
                           std::optional<std::uint64_t> parent) {
  ProcessSpec spec;
  spec.program = "zenity";
  spec.args = {"--file-selection", "--directory", "--title=" + prompt};
  // The trailing "/" makes zenity open the folder itself rather than select it in its parent.
  if (!start_dir.empty()) spec.args.push_back("--filename=" + start_dir + "/");
  if (parent) {
    spec.args.push_back("--attach=" + std::to_string(*parent));
    spec.args.push_back("--modal");
  }
  return spec;
}

TerminalOpener terminal_opener(const std::string& launcher) {
  TerminalOpener t;
  t.spec.program = "x-terminal-emulator";
  t.spec.args = {"-e", launcher};
  t.spec.stdout_mode = Stdio::Null;
  t.spec.stderr_mode = Stdio::Null;
  t.wait = false;
  return t;
}

std::string host_os_name() { return "Linux"; }

// xclip stays in the background to serve the selection; redirected output keeps it from holding
// the caller's pipes open.
std::string host_clip_command() { return "LC_CTYPE=C.UTF-8 xclip -selection clipboard -i >/dev/null 2>&1"; }

std::string host_image_command() {
  // The temporary file lets an empty or failed paste stop the chain before base64. The status is
  // saved in s because rm would overwrite $?.
  return "f=$(mktemp -t velto-img.XXXXXX) || exit 1; "
         "xclip -selection clipboard -t image/png -o >\"$f\" 2>/dev/null && [ -s \"$f\" ] && base64 \"$f\" | tr -d "
         "'\\n'; "
         "s=$?; rm -f \"$f\"; exit $s";
}

}  // namespace velto::platform
