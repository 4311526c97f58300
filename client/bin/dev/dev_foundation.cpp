// velto-dev subcommands for the shell's everyday helpers: the log, the persisted
// state, the manager tool runner, file digests and the install ID.
#include <cstdio>
#include <string>
#include <vector>

#include "dev_command.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/state.hpp"

namespace velto::dev {
namespace {

// Runs small one-shot commands whose functions check their arguments, call one shared helper and
// turn its outcome into an exit status. Results go to standard output and failures to standard
// error with status 1, so a script can capture the first without the second. Helpers that are
// coroutines are driven to their end by block_on. Commands that may log call prepare_log_folder
// before anything else. The registrar objects at the end tie the command names to the functions.
void print_line(std::string_view text) { std::printf("%.*s\n", int(text.size()), text.data()); }
int print_error(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
  return 1;
}

// The client creates the log folder at start; these one-shot runs do the same so
// that their log lines reach the file.
void prepare_log_folder() { (void)ensure_dir(fs::path(log_file_path()).parent_path()); }

int log_cmd(Args a) {
  if (a.size() != 3) return usage_error("log LEVEL TAG TEXT");
  prepare_log_folder();
  app_log(a[0], a[1], a[2]);
  return 0;
}

int rotate_cmd(Args a) {
  if (!a.empty()) return usage_error("rotate");
  rotate_log_file();
  return 0;
}

int state_cmd(Args a) {
  constexpr std::string_view usage = "state show|save-default|resave";
  if (a.size() != 1) return usage_error(usage);
  prepare_log_folder();
  if (a[0] == "show") {
    // Loading yields a state even when there was a problem, so the note goes to standard error and
    // the JSON is still printed with status 0.
    auto load = load_state_report();
    if (load.problem) {
      std::string note = *load.problem;
      if (load.set_aside) note += "，已移到 " + load.set_aside->string();
      std::fprintf(stderr, "%s\n", note.c_str());
    }
    print_line(state_to_json_text(load.state));
    return 0;
  }
  if (a[0] == "save-default") {
    auto st = save_state(State{});
    return st ? 0 : print_error(st.error().full_text());
  }
  if (a[0] == "resave") {
    // The empty edit changes nothing itself; the command exists to send the stored state once
    // through update_state, whereas save-default starts from a fresh State{}.
    auto st = update_state([](State&) {});
    return st ? 0 : print_error(st.error().full_text());
  }
  return usage_error(usage);
}

// Reports a missing tool itself, so a caller that gets an empty optional only has to return 1.
std::optional<std::string> tool_or_report() {
  auto tool = find_manager_tool();
  if (!tool) std::fprintf(stderr, "找不到 CorvManage\n");
  return tool;
}

// mt run: an argument written "secret:TEXT" is passed as TEXT marked secret;
// "--mask VALUE" before the arguments registers VALUE as a known secret.
int mt_run(Args a, const std::string& tool) {
  std::vector<Arg> args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Masks count only before the first tool argument: "--mask abc list --mask x" registers abc
    // and passes list, --mask and x on. A last --mask without a value is passed on as well.
    if (args.empty() && a[i] == "--mask" && i + 1 < a.size()) {
      register_secret(a[++i]);
    } else if (a[i].starts_with("secret:")) {
      // 7 is the length of "secret:", so "secret:abc" becomes the argument abc, and "secret:"
      // alone an empty one.
      args.push_back(secret_arg(a[i].substr(7)));
    } else {
      args.emplace_back(a[i]);
    }
  }
  auto out = block_on(run_manager_tool(tool, std::move(args)));
  if (!out) {
    app_log("ERROR", "corv", out.error().full_text());
    return print_error(out.error().full_text());
  }
  // Written by length and without an added newline, so the tool's output stays byte for byte the
  // same, zero bytes included.
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}

int mt_cmd(Args a) {
  constexpr std::string_view usage =
      "mt find | mt run [--mask VALUE]... ARGS... (secret:TEXT marks an argument secret) | mt list | mt version | "
      "mt prop VM KEY";
  if (a.empty()) return usage_error(usage);
  prepare_log_folder();
  // The lookup comes before the subcommand is matched, since every mt form needs the path.
  auto tool = tool_or_report();
  if (!tool) return 1;
  if (a[0] == "find" && a.size() == 1) {
    print_line(*tool);
    return 0;
  }
  if (a[0] == "run" && a.size() >= 2) return mt_run(a.subspan(1), *tool);
  if (a[0] == "list" && a.size() == 1) {
    auto names = block_on(list_machines(*tool));
    if (!names) return print_error(names.error().full_text());
    for (const auto& n : *names) print_line(n);
    return 0;
  }
  if (a[0] == "version" && a.size() == 1) {
    auto v = block_on(manager_tool_version(*tool));
    if (!v) return print_error(v.error().full_text());
    print_line(*v);
    return 0;
  }
  if (a[0] == "prop" && a.size() == 3) {
    auto value = block_on(get_guest_property(*tool, a[1], a[2]));
    // No value gives status 1 and no text, while a property that is set but empty prints a blank
    // line with status 0.
    if (!value) return 1;
    print_line(*value);
    return 0;
  }
  return usage_error(usage);
}

int sha256_cmd(Args a) {
  if (a.size() != 1) return usage_error("sha256 FILE");
  auto digest = block_on(sha256_file(a[0]));
  if (!digest) return print_error(a[0] + ": " + digest.error().full_text());
  print_line(*digest);
  return 0;
}

int install_id_cmd(Args a) {
  if (!a.empty()) return usage_error("install-id");
  print_line(install_id_value());
  return 0;
}

// Namespace-scope objects like this one are constructed during static initialisation, so a new
// command needs only its function and another registrar here.
DevRegistrar reg_log{{"log", "log LEVEL TAG TEXT   append one entry to the application log", log_cmd}};
DevRegistrar reg_rotate{{"rotate", "rotate   set an oversized log file aside as velto.old", rotate_cmd}};
DevRegistrar reg_state{
    {"state", "state show|save-default|resave   read, write defaults, or re-save state.json", state_cmd}};
DevRegistrar reg_mt{{"mt",
                     "mt find|run [--mask VALUE]... ARGS...|list|version|prop VM KEY   the CorvManage runner "
                     "(secret:TEXT marks an argument secret)",
                     mt_cmd}};
DevRegistrar reg_sha{{"sha256", "sha256 FILE   SHA-256 of a file in lower-case hex", sha256_cmd}};
DevRegistrar reg_iid{{"install-id", "install-id   print the install ID", install_id_cmd}};

}  // namespace
}  // namespace velto::dev
