#include "hostlink/hostx/scripts.hpp"

#include <map>

#include "hostlink/hostdl.hpp"
#include "platform/host_tools.hpp"
#include "platform/ui_assets.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// Appends the quoted text to `out` without a temporary copy of it (the identity
// must not be left behind in freed memory).
void append_quoted(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
}

// `printf '%s' <value> > <file>`: the file gets exactly the value.
void write_line(std::string& out, std::string_view value, std::string_view file) {
  out += "printf '%s' ";
  append_quoted(out, value);
  out += " > ";
  out += file;
  out += '\n';
}

void assign(std::string& out, std::string_view var, std::string_view value) {
  out += var;
  out += '=';
  append_quoted(out, value);
  out += '\n';
}

// The two shared functions put into a script in place of their placeholders.
std::string with_functions(std::string_view script, std::string_view fix_claude, std::string_view via_host) {
  return replace_all(replace_all(script, "__FIX_CLAUDE__", fix_claude), "__VIA_HOST__", via_host);
}

// The release functions with the release address (without its last "/") and the
// signing key's path in the VM.
std::string release_functions(std::string_view text) {
  std::string base = claude_release_base();
  while (base.ends_with('/')) base.pop_back();
  return replace_all(replace_all(text, "__RELEASE_BASE__", shell_quote(base)), "__RELEASE_KEY__",
                     shell_quote(claude_release_key_path()));
}

// The paste keys of the host's terminal: the Mac's pastes text with ⌘V; a Linux
// terminal with Ctrl+Shift+V, its Ctrl+V reaching the assistant, which then reads an
// image from the clipboard.
std::string paste_tip() {
  if (platform::host_os_name() == "macOS") return "文字按 ⌘V，图片按 Control+V（⌘V 只能粘贴文字）";
  return "文字按 Ctrl+Shift+V，图片按 Ctrl+V（Ctrl+Shift+V 只能粘贴文字）";
}

// The session launcher with its placeholders filled in, in their fixed order.
std::string session_launcher(std::string_view text, std::string_view cli_names, std::string_view fix_claude,
                             std::string_view via_host) {
  std::string out = replace_all(text, "__CLI__", cli_names);
  out = replace_all(out, "__PASTE__", paste_tip());
  out = with_functions(out, fix_claude, via_host);
  out = replace_all(out, "__OS__", platform::host_os_name());
  out = replace_all(out, "__HERE__", "SH");
  return replace_all(out, "__LANG__", "the user's login shell");
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string link_mount_name(std::string_view host_folder) {
  const std::string folder = utf8_lossy(host_folder);
  std::string_view rest = folder;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  if (rest.empty() || rest == "..") return "project";
  return replace_controls(rest, "_", "/'");
}

std::string hostx_instruction_block(std::string_view host_folder, std::string_view mount_note) {
  const std::string folder(host_folder);
  std::string b;
  b += std::string(kDocStart) + "\n";
  b += "## VELTO host execution (managed by the VELTO client; do not edit this block)\n";
  b += "\n";
  b += "The user's projects, files and toolchain are on their own computer (the host, " + platform::host_os_name() +
       "), NOT in this Linux VM. This VM only runs you and gives you its network.\n";
  b += "Host working directory: the value of `$VELTO_HOST_CWD` if that environment variable is set (the user "
       "started this session from that host folder with `velto-claude`), otherwise `" +
       folder + "`. Every host command and relative host path starts there automatically.\n";
  b += "\n";
  b += "- Run every project command, build, test, git operation and file edit on the host through SSH, with a "
       "script on standard input written in the user's login shell (bash/zsh):\n";
  b += "  `ssh -F ~/.velto/host/config host-script <<'SH'` ... `SH` (for example: ls; git status; npm test). "
       "Each call starts in the host working directory.\n";
  b += "- One-liners also work: `hostx '<command>'`. Do not print or copy the key in ~/.velto/host/.\n";
  b += "- To look at a host image (a screenshot, an attachment), copy that one file here first: `scp -F "
       "~/.velto/host/config 'host:<file relative to the host working directory>' /tmp/` (absolute host paths "
       "look like `" +
       folder + "/...`), then read the copy and delete it afterwards.\n";
  b += std::string(mount_note);
  b += "- If the host is unreachable, say so; never fall back to doing the project work inside this VM. After an "
       "interruption, report results as unknown and do not repeat side effects on your own.\n";
  b += "- Commands run with the host's own network, not this VM's. A command that blocks holds the turn until its "
       "timeout: run long-lived processes (dev servers, watchers) as background tasks, and stop them on the host "
       "when done.\n";
  b += std::string(kDocEnd) + "\n";
  return b;
}

std::string link_mount_note(std::string_view mount_name) {
  return "- The host working directory is also mounted in this VM at `~/Host/" + std::string(mount_name) +
         "` (live, same files). You may read and edit files there with your own tools, but run commands on the "
         "host.\n";
}

Result<std::filesystem::path> link_scripts_dir() {
  auto dir = platform::resource_dir();
  if (!dir) return fail("找不到客户端的资源目录");
  return *dir / "scripts" / "hostx";
}

Result<std::string> link_script_piece(const std::filesystem::path& dir, std::string_view name) {
  auto text = read_file(dir / std::string(name));
  if (!text) return fail(std::move(text.error()).wrap("读取脚本 " + std::string(name) + " 失败"));
  return text;
}

Result<std::string> build_setup_script(const std::filesystem::path& dir, const SetupScriptValues& v) {
  std::map<std::string_view, std::string> p;
  for (std::string_view name :
       {"setup-head.sh", "hostx", "claude-session", "prepare", "fix-claude.sh", "via-host.sh", "xclip",
        "authorized-key.sh", "bashrc.sh", "ssh-include.sh", "mount.sh", "instructions.sh"}) {
    auto text = link_script_piece(dir, name);
    if (!text) return fail(std::move(text.error()));
    p[name] = std::move(*text);
  }
  // Room for everything at once: the text is never moved to a larger buffer, which
  // would leave a copy of the identity behind. Quoting makes a text at most 4 times longer.
  std::size_t room = 4096;
  for (const auto& [name, text] : p) room += 4 * text.size();
  for (std::string_view t :
       {std::string_view(v.ssh_config), std::string_view(v.identity), std::string_view(v.known_hosts),
        std::string_view(v.command), std::string_view(v.cli_names), std::string_view(v.doc_plain),
        std::string_view(v.doc_mounted), std::string_view(v.host_folder), std::string_view(v.mount_name)})
    room += 4 * t.size();
  if (v.login_key_line) room += 4 * v.login_key_line->size();
  const std::string& fix_claude = p["fix-claude.sh"];
  const std::string via_host = release_functions(p["via-host.sh"]);
  room += 8 * (fix_claude.size() + via_host.size());
  std::string s;
  s.reserve(room);
  auto piece = [&](std::string_view name) {
    s += p[name];
    if (!s.ends_with('\n')) s += '\n';
  };

  piece("setup-head.sh");
  write_line(s, v.ssh_config, "\"$d/config\"");
  write_line(s, v.identity, "\"$d/identity\"");
  write_line(s, v.known_hosts, "\"$d/known_hosts\"");
  s += "umask 022\n";
  write_line(s, p["hostx"], "\"$HOME/.local/bin/hostx\"");
  s += "chmod 755 \"$HOME/.local/bin/hostx\"\n";
  write_line(s, session_launcher(p["claude-session"], v.cli_names, fix_claude, via_host), "\"$d/claude-session\"");
  s += "chmod 755 \"$d/claude-session\"\n";
  write_line(s, v.command.empty() ? "claude" : v.command, "\"$d/command\"");
  write_line(s, with_functions(p["prepare"], fix_claude, via_host), "\"$d/prepare\"");
  s += "chmod 755 \"$d/prepare\"\n";
  s += "mkdir -p \"$d/clip\"\n";
  write_line(s, p["xclip"], "\"$d/clip/xclip\"");
  s += "chmod 755 \"$d/clip/xclip\"\n";
  s += "cp \"$d/clip/xclip\" \"$d/clip/xsel\"\n";
  write_line(s, platform::host_clip_command(), "\"$d/host-clip-cmd\"");
  write_line(s, platform::host_image_command(), "\"$d/host-img-cmd\"");
  s += "setsid nohup \"$d/prepare\" </dev/null >/dev/null 2>&1 &\n";
  if (v.login_key_line) {
    assign(s, "key_line", *v.login_key_line);
    piece("authorized-key.sh");
  }
  piece("bashrc.sh");
  piece("ssh-include.sh");
  assign(s, "doc_plain", v.doc_plain);
  assign(s, "doc_mounted", v.doc_mounted);
  s += "doc=$doc_plain\n";
  if (v.mount) {
    assign(s, "mount_name", v.mount_name);
    assign(s, "host_dir", v.host_folder);
    piece("mount.sh");
  }
  piece("instructions.sh");
  s += "echo READY\n";
  return s;
}

SetupOutput read_setup_output(std::string_view output) {
  SetupOutput out;
  bool have_mount = false;
  for (std::string_view line : split_lines(output)) {
    if (!have_mount && line.starts_with("MOUNT=")) {
      out.mount = std::string(trim_space(line.substr(6)));
      have_mount = true;
    } else if (!out.mount_failure && line.size() >= 11 && line.starts_with("MOUNT_FAIL=")) {
      out.mount_failure = std::string(line.substr(11));
    }
  }
  return out;
}

}  // namespace velto
