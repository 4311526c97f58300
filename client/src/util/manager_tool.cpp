/*
 * Finds the installed manager tool, runs it once per operation and reads its text output. The
 * asynchronous functions all come down to run_manager_tool, which turns an unsuccessful exit into
 * an error carrying masked stderr. On top of it sit small readers that pick names, states and
 * property values out of the text, and two ways to make a list of runs: beside each other or in
 * order. Tool paths and arguments travel by value, so each task owns what it needs while the child
 * runs.
 */
#include "util/manager_tool.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cstdlib>

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr std::array<std::string_view, 2> kToolNames = {"CorvManage", "CorvManage.exe"};

// The error_code overload answers false for a path that cannot be examined, where the other one
// would throw. Symbolic links are followed.
bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A wrapper script is usable unless every absolute tool path it names (other than
// itself) is missing.
bool wrapper_usable(const fs::path& candidate, std::string_view script) {
  // Keeps a script that names no tool at all (usable) apart from one whose named tools are all
  // missing (not usable).
  bool named_any = false;
  std::string text = utf8_lossy(script);
  for (auto line : split_lines(text)) {
    // This also passes over the "#!" line, so an interpreter path never counts as a named tool.
    if (line.starts_with("#")) continue;
    for (auto word : split_words(line, "\"';")) {
      if (!word.starts_with("/")) continue;
      fs::path named(word);
      auto file = named.filename().string();
      if (std::find(kToolNames.begin(), kToolNames.end(), file) == kToolNames.end()) continue;
      // The script itself exists, so counting its own path would make every self-naming wrapper
      // look usable.
      if (named == candidate) continue;
      named_any = true;
      if (is_existing_file(named)) return true;
    }
  }
  return !named_any;
}

// Existence is enough for a file that cannot be read or does not begin with "#!"; only scripts are
// searched for the paths they name.
bool candidate_usable(const std::string& candidate) {
  if (!is_existing_file(candidate)) return false;
  auto content = read_file(candidate, kOwnFileMaxBytes, Links::Follow);
  if (!content) return true;
  if (content->size() < 2 || !content->starts_with("#!")) return true;
  return wrapper_usable(candidate, *content);
}

// Builds an argument list from plain texts (none of them secret).
template <class... T>
std::vector<Arg> args_of(T&&... texts) {
  // The comma fold below runs left to right, so the arguments keep the order of the call.
  std::vector<Arg> args;
  (args.emplace_back(std::string(std::forward<T>(texts))), ...);
  return args;
}

}  // namespace

// The first usable candidate wins; an empty list, or one without a usable entry, gives nothing.
std::optional<std::string> find_manager_tool_among(std::span<const std::string> candidates) {
  for (const auto& c : candidates)
    if (candidate_usable(c)) return c;
  return std::nullopt;
}

std::optional<std::string> find_manager_tool() {
#ifdef VELTO_TESTING
  // Lets tests run side by side, each with its own stand-in (or none), whatever
  // this machine has installed.
  if (const char* t = std::getenv("VELTO_TEST_CORVMANAGE"); t && *t) {
    // An unusable value yields nothing; the installed paths are not tried after it.
    const std::vector<std::string> only = {t};
    return find_manager_tool_among(only);
  }
#endif
  // The bundle's path comes first. A wrapper left behind in /usr/local/bin is turned down when the
  // tool paths it names no longer exist.
  const std::vector<std::string> candidates = {"/Applications/Corvane.app/Contents/MacOS/CorvManage",
                                               "/usr/local/bin/CorvManage"};
  return find_manager_tool_among(candidates);
}

Task<Result<std::string>> run_manager_tool(std::string tool, std::vector<Arg> args) {
  ProcessSpec spec;
  spec.program = std::move(tool);
  spec.args = std::move(args);
  // Kept for masking the error text; the runner masks what it captures itself.
  ProcessSpec masks;
  // Must be copied before the spec is moved into run_process, since the arguments are needed again
  // after the run.
  masks.args = spec.args;
  auto run = co_await run_process(std::move(spec));
  if (!run) co_return fail(std::move(run.error()));
  if (!run->status.success()) {
    std::string first;
    // Only the first argument is quoted in the error, for example "guestproperty" for a property
    // read, and the hidden mark stands in if it is secret.
    if (!masks.args.empty()) first = masks.args[0].secret ? std::string(kHiddenMark) : masks.args[0].text;
    const std::string err = mask_for(masks, trim_space(utf8_lossy(run->err)));
    co_return fail(page_text("be.corv.tool_failed", "CorvManage {cmd} 失败：{err}", {{"cmd", first}, {"err", err}}));
  }
  co_return utf8_lossy(run->out);
}

Task<Status> run_manager_tool_for_effect(std::string tool, std::vector<Arg> args) {
  auto out = co_await run_manager_tool(std::move(tool), std::move(args));
  if (!out) co_return fail(std::move(out.error()));
  co_return Status{};
}

namespace {

// The runs of one run_manager_tool_each: each runner takes the next list not yet
// taken. The runners share the caller's strand, so `next` needs no lock.
struct ToolRuns {
  std::string tool;
  std::vector<std::vector<Arg>> runs;
  // Sized in advance, so each runner writes the slot of its own list whatever order the runs end
  // in.
  std::vector<Status> out;
  std::size_t next = 0;
};

Task<void> tool_runner(ToolRuns& all) {
  while (all.next < all.runs.size()) {
    // The index is claimed before the co_await, so a runner resumed meanwhile cannot take the same
    // list. With 8 lists, six runners take 0 to 5 and the first to finish takes 6.
    auto i = all.next++;
    all.out[i] = co_await run_manager_tool_for_effect(all.tool, std::move(all.runs[i]));
  }
}

}  // namespace

Task<std::vector<Status>> run_manager_tool_each(std::string tool, std::vector<std::vector<Arg>> runs) {
  // Lives in this coroutine's frame; the runners hold references to it, so the function must not
  // return before all of them have ended.
  ToolRuns all{std::move(tool), std::move(runs), {}, 0};
  all.out.resize(all.runs.size());
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, tool_runner(all), asio::deferred));
  // Deferred operations do not start here; they start when the group below is awaited.
  std::vector<Op> runners;
  for (std::size_t i = 0; i < std::min(all.runs.size(), kToolRunsSideBySide); ++i)
    runners.push_back(asio::co_spawn(ex, tool_runner(all), asio::deferred));
  // Without runs there is nothing to wait for and the result is empty. A failed run does not stop
  // the others: its error is stored in its slot.
  if (!runners.empty())
    (void)co_await asio::experimental::make_parallel_group(std::move(runners))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return std::move(all.out);
}

Task<std::vector<Status>> run_manager_tool_in_order(std::string tool, std::vector<std::vector<Arg>> runs,
                                                    AfterFailure after) {
  std::vector<Status> out;
  out.reserve(runs.size());
  for (auto& args : runs) {
    out.push_back(co_await run_manager_tool_for_effect(tool, std::move(args)));
    // The failure is stored before the loop ends: if the second of three runs fails, Stop returns
    // two outcomes and GoOn three. A failure of the last run still gives a full-length result, so
    // length alone does not prove success.
    if (!out.back() && after == AfterFailure::Stop) break;
  }
  co_return out;
}

Task<Result<std::string>> manager_tool_version(std::string tool) {
  auto out = co_await run_manager_tool(std::move(tool), args_of("--version"));
  if (!out) co_return fail(std::move(out.error()));
  co_return std::string(trim_space(*out));
}

Task<Result<std::vector<std::string>>> list_machines(std::string tool) {
  auto out = co_await run_manager_tool(std::move(tool), args_of("list", "runningvms"));
  if (!out) co_return fail(std::move(out.error()));
  std::vector<std::string> names;
  for (auto line : split_lines(*out))
    if (auto name = quoted_field(line)) names.push_back(std::move(*name));
  co_return names;
}

Task<std::optional<std::string>> get_guest_property(std::string tool, std::string vm, std::string key) {
  auto out = co_await run_manager_tool(std::move(tool), args_of("guestproperty", "get", std::move(vm), std::move(key)));
  if (!out) co_return std::nullopt;
  constexpr std::string_view kPrefix = "Value: ";
  auto text = trim_space(*out);
  // "Value: abc" gives "abc". An empty value comes out as nothing, because trimming has already
  // taken the prefix's final space.
  if (!text.starts_with(kPrefix)) co_return std::nullopt;
  co_return std::string(text.substr(kPrefix.size()));
}

// The state is held by reference across the run, so the caller must keep it alive until the task
// ends. Running machines that state.vms does not list are not counted.
Task<std::size_t> count_running_vms(std::string tool, const State& state) {
  auto running = co_await list_machines(std::move(tool));
  if (!running) co_return 0;
  co_return std::ranges::count_if(
      state.vms, [&](const VmEntry& vm) { return std::ranges::find(*running, vm.machine) != running->end(); });
}

Task<Result<std::string>> machine_info(std::string tool, std::string vm) {
  return run_manager_tool(std::move(tool), {"showvminfo", std::move(vm), "--machinereadable"});
}

Task<Result<std::string>> vm_state(std::string tool, std::string vm) {
  auto info = co_await machine_info(std::move(tool), std::move(vm));
  if (!info) co_return fail(std::move(info.error()));
  co_return read_vm_state(*info);
}

Result<std::string> read_vm_state(std::string_view info) {
  constexpr std::string_view kKey = "VMState=";
  for (auto line : split_lines(info))
    if (line.starts_with(kKey)) return std::string(unquote(line.substr(kKey.size())));
  return fail(page_text("be.corv.no_state", "无法读取虚拟机状态"));
}

// The key is only viewed until the body starts, so its text must live that long; after that the
// full property name is an owned string.
Task<std::string> get_status_prop(std::string tool, std::string vm, std::string_view key) {
  auto value =
      co_await get_guest_property(std::move(tool), std::move(vm), std::string(kStatusPropPrefix) + std::string(key));
  co_return value.value_or("");
}

std::optional<std::string> quoted_field(std::string_view line) {
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  // The line "dev box" {1} gives dev box. There is no escaping: the next quote ends the field.
  return std::string(line.substr(0, line.find('"')));
}

std::string_view unquote(std::string_view value) {
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  // Still a view into the caller's text; a value made only of quotes ends up empty.
  return value;
}

}  // namespace velto
