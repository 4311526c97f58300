// velto-dev vmop: runs one hypervisor VM operation with the installed manager tool
// and prints its outcome as one JSON line: {"result": VALUE} (exit status 0) or
// {"error": "TEXT"} (exit status 1). Operations without a value give null, an
// absent value null as well.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>

#include "dev_command.hpp"
#include "updates/autoupdate/image_store.hpp"
#include "util/files.hpp"
#include "util/manager_tool.hpp"
#include "util/state.hpp"
#include "util/text.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto::dev {
namespace {

using Value = Result<json>;

// Success carries no value here, so it becomes JSON null, which vmop prints as {"result":null}
// with status 0. A failure keeps its error, moved on unchanged.
Value done(Status s) {
  if (!s) return fail(std::move(s.error()));
  return json(nullptr);
}

// Operations that never fail (their problems are logged).
Value finished(Task<void> task) {
  // Waits for the task to end before answering. The null says only that it ran to its end, so a
  // problem it logged still gives exit status 0.
  block_on(std::move(task));
  return json(nullptr);
}

// For operations with a value: T must be convertible to json, and a failure passes through as the
// error.
template <class T>
Value value(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return json(std::move(*r));
}

// An empty optional becomes null, so absence is reported as a result with status 0, not as an
// error.
template <class T>
json maybe(std::optional<T> v) {
  return v ? json(std::move(*v)) : json(nullptr);
}

// One row of the table. vmop checks count before calling run, so run may index its arguments up to
// count - 1 unchecked: set-transient has count 3 and reads a[0] to a[2]. Change the two together.
struct Op {
  std::string args;  // what follows the operation's name, for the usage text
  std::size_t count;
  // When false, vmop skips the tool lookup and run gets an empty string, which those entries
  // ignore.
  bool needs_tool;
  std::function<Value(const std::string& tool, Args)> run;
};

// Built on the first call, which comes from the registrar at the end of this file during static
// initialisation. The map also sorts the operations by name for the usage text.
const std::map<std::string, Op>& ops() {
  static const std::map<std::string, Op> table = {
      {"state", {"VM", 1, true, [](auto& t, Args a) { return value(block_on(vm_state(t, a[0]))); }}},
      {"cpus", {"VM", 1, true, [](auto& t, Args a) -> Value { return maybe(block_on(vm_cpus(t, a[0]))); }}},
      {"memory", {"VM", 1, true, [](auto& t, Args a) -> Value { return maybe(block_on(vm_memory_mb(t, a[0]))); }}},
      {"set-transient",
       {"VM KEY VALUE", 3, true,
        [](auto& t, Args a) { return done(block_on(set_transient_prop(t, a[0], a[1], a[2]))); }}},
      {"host-platform", {"VM", 1, true, [](auto& t, Args a) { return finished(write_host_platform(t, a[0])); }}},
      {"time-sync", {"VM", 1, true, [](auto& t, Args a) { return finished(write_time_sync(t, a[0])); }}},
      {"clear-start-state", {"VM", 1, true, [](auto& t, Args a) { return finished(clear_start_state(t, a[0])); }}},
      {"shared-folders", {"VM", 1, true, [](auto& t, Args a) { return value(block_on(get_shared_folder(t, a[0]))); }}},
      {"add-shared-folder",
       {"VM NAME HOST_PATH MOUNT_POINT", 4, true,
        [](auto& t, Args a) { return done(block_on(add_shared_folder(t, a[0], a[1], a[2], a[3]))); }}},
      {"shared-folder-path",
       {"NAME (machine-readable text on standard input)", 1, false,
        [](auto&, Args a) -> Value {
          // Takes standard input up to its end, whitespace included, so the operation waits until
          // the writer closes it.
          std::string text(std::istreambuf_iterator<char>(std::cin), {});
          return maybe(shared_folder_host_path(text, a[0]));
        }}},
      {"count-running",
       {"", 0, true, [](auto& t, Args) -> Value { return json(block_on(count_running_vms(t, load_state()))); }}},
      {"exists", {"VM", 1, true, [](auto& t, Args a) { return value(block_on(vm_exists(t, a[0]))); }}},
      {"clone",
       {"SOURCE NEW_NAME", 2, true, [](auto& t, Args a) { return done(block_on(clone_template(t, a[0], a[1]))); }}},
      {"disk-path", {"ID", 1, false, [](auto&, Args a) -> Value { return json(data_disk_path(a[0]).string()); }}},
      {"disk-create",
       {"PATH MIB", 2, true,
        [](auto& t, Args a) -> Value {
          // The UINT32_MAX limit is what lets the cast to 32 bits below keep the number whole.
          auto mib = parse_unsigned(a[1], UINT32_MAX);
          if (!mib) return fail("MIB must be a whole number: " + a[1]);
          return done(block_on(create_data_disk(t, a[0], std::uint32_t(*mib))));
        }}},
      {"disk-attach",
       {"VM PATH", 2, true, [](auto& t, Args a) { return done(block_on(attach_data_disk(t, a[0], a[1]))); }}},
      {"disk-detach", {"VM", 1, true, [](auto& t, Args a) { return done(block_on(detach_medium(t, a[0]))); }}},
      {"attached-medium",
       {"VM", 1, true,
        [](auto& t, Args a) -> Value {
          // Two layers: a failed query is an error, while a successful one that found no medium
          // gives null.
          auto medium = block_on(attached_medium(t, a[0]));
          if (!medium) return fail(std::move(medium.error()));
          return maybe(std::move(*medium));
        }}},
      {"snapshot", {"VM NAME", 2, true, [](auto& t, Args a) { return done(block_on(take_snapshot(t, a[0], a[1]))); }}},
      {"unregister", {"VM", 1, true, [](auto& t, Args a) { return done(block_on(unregister_vm(t, a[0]))); }}},
      {"close-medium", {"PATH", 1, true, [](auto& t, Args a) { return done(block_on(close_medium(t, a[0]))); }}},
      {"controller",
       {"VM", 1, true, [](auto& t, Args a) { return value(block_on(storage_controller_name(t, a[0]))); }}},
      {"vms-dir",
       {"", 0, false,
        [](auto&, Args) -> Value {
          auto dir = vms_dir();
          return dir ? json(dir->string()) : json(nullptr);
        }}},
  };
  return table;
}

std::string usage() {
  std::string text = "vmop OPERATION ARGS...   one hypervisor VM operation, its outcome as a JSON line; operations:";
  for (const auto& [name, op] : ops()) text += "\n    " + name + (op.args.empty() ? "" : " " + op.args);
  return text;
}

// Replaces invalid UTF-8 instead of letting dump throw, as text from outside may hold any bytes.
// Returns status so that callers can print and return in one step.
int print(const json& line, int status) {
  std::printf("%s\n", line.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  return status;
}

int vmop(Args a) {
  if (a.empty()) return usage_error(usage());
  auto op = ops().find(a[0]);
  // The end test must come first, since op is dereferenced after it. The size cannot wrap below
  // zero because an empty list returned earlier; "clone A B" has size 3 and matches count 2.
  if (op == ops().end() || a.size() - 1 != op->second.count) return usage_error(usage());
  std::string tool;
  if (op->second.needs_tool) {
    auto found = find_manager_tool();
    if (!found) return print({{"error", "找不到 CorvManage"}}, 1);
    tool = *found;
  }
  // Drops the operation's name, so a[0] in the table is its first argument.
  auto out = op->second.run(tool, a.subspan(1));
  if (!out) return print({{"error", out.error().full_text()}}, 1);
  return print({{"result", *out}}, 0);
}

DevRegistrar reg{{"vmop", usage(), vmop}};

}  // namespace
}  // namespace velto::dev
