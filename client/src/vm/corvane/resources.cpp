/*
 * Reads and changes a VM's CPU and memory choice, joining the entry in state.json with what the
 * hypervisor reports. Both commands resolve the VM through find_target() and derive their bounds
 * from resource_limits(), so the page is shown the same limits that a change is checked against. A
 * change passes the power-state check and the range check, is saved, and only then goes to the
 * manager tool.
 */
#include "vm/corvane/resources.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/template.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {

namespace {

// user_cpu_target() has its own ceiling of 8. Raising only this one would let a larger choice be
// accepted and saved, yet applied as 8.
constexpr std::uint32_t kMaxVmCpus = 8;

// The tool and the VM's entry as state.json has it now.
struct Target {
  std::string tool;
  VmEntry vm;
};

Task<Result<Target>> find_target(std::string id) {
  auto tool = find_manager_tool();
  if (!tool) co_return fail(no_corvane_text());
  // The entry is cloned because the loaded state is a temporary that is gone when the lambda
  // returns.
  auto vm = co_await on_blocking([id = std::move(id)] { return clone_vm_entry(find_vm(load_state().vms, id)); });
  if (!vm) co_return fail(vm_not_found());
  co_return Target{std::move(*tool), std::move(*vm)};
}

Task<Status> set_steps(const CommandArgs& args) {
  const std::string id = args.text("id");
  const std::uint32_t cpus = args.u32("cpus"), mem_mb = args.u32("memMb");
  auto target = co_await find_target(id);
  if (!target) co_return fail(std::move(target.error()));
  auto run = co_await vm_state(target->tool, target->vm.machine);
  // An unreadable state is refused like a running VM, and so is a saved one, since only these two
  // states pass.
  if (!run || (*run != "poweroff" && *run != "aborted"))
    co_return fail(page_text("be.res.need_poweroff", "请先关机再调整虚拟机配置"));
  auto info = co_await system_info();
  if (!info) co_return fail(std::move(info.error()));
  const auto limits = resource_limits(*info);
  // Checked before saving, so a refused choice never reaches state.json.
  if (auto ok = check_resources(limits, cpus, mem_mb); !ok) co_return ok;

  auto saved = co_await on_blocking([&] {
    return update_state([&](State& s) -> Status {
      // Looked up again because target holds a copy, and the entry may have gone during the waits
      // since.
      VmEntry* vm = find_vm(s.vms, id);
      if (!vm) return fail(vm_not_found());
      app_log("INFO", "vm",
              "「" + vm->name + "」配置：CPU " + std::to_string(cpus) + " / 内存 " + std::to_string(mem_mb) +
                  "MB（0=自动）");
      vm->res_cpus = cpus;
      vm->res_mem_mb = mem_mb;
      return {};
    });
  });
  if (!saved) co_return fail(std::move(saved.error()));
  // apply_vm_resources() leaves a 0 alone, so automatic is replaced by its actual number here;
  // otherwise an earlier custom value would stay on the machine. The tool's failures are only
  // logged there, so the command still succeeds with the choice saved.
  co_await apply_vm_resources(target->tool, target->vm.machine, cpus ? cpus : limits.auto_cpus,
                              mem_mb ? mem_mb : limits.auto_mem_mb);
  co_return Status{};
}

}  // namespace

// With an unknown CPU count (0) the maximum is 1; a host with 12 allows 8.
ResourceLimits resource_limits(const SystemInfo& info) {
  const auto memory = memory_limits(info.ram_gb);
  return {
      .auto_cpus = template_cpus(info.logical_cpus),
      .auto_mem_mb = template_memory_mb(info.ram_gb),
      .max_cpus = info.logical_cpus == 0 ? 1 : std::min(info.logical_cpus, kMaxVmCpus),
      .min_mem_mb = memory.min_mb,
      .max_mem_mb = memory.max_mb,
  };
}

Status check_resources(const ResourceLimits& limits, std::uint32_t cpus, std::uint32_t mem_mb) {
  if (cpus > limits.max_cpus) return fail(page_text("be.res.cpus", "CPU 核数最多 {n}", {{"n", limits.max_cpus}}));
  // Both ends are allowed: on a 16 GiB Mac 2048 and 12288 pass, and 12289 is refused. A CPU count
  // of 0 needs no such exception, as it cannot exceed the maximum.
  if (mem_mb != 0 && (mem_mb < limits.min_mem_mb || mem_mb > limits.max_mem_mb))
    return fail(page_text("be.res.memory", "内存要在 {min}–{max} MB 之间",
                          {{"min", limits.min_mem_mb}, {"max", limits.max_mem_mb}}));
  return {};
}

Task<Result<json>> vm_resources_command(App&, const CommandArgs& args) {
  auto target = co_await find_target(args.text("id"));
  if (!target) co_return fail(std::move(target.error()));
  auto info = co_await system_info();
  if (!info) co_return fail(std::move(info.error()));
  const auto limits = resource_limits(*info);
  const auto cpus = co_await vm_cpus(target->tool, target->vm.machine);
  const auto mem_mb = co_await vm_memory_mb(target->tool, target->vm.machine);
  // Values the tool could not supply are shown as the automatic ones. "custom" comes from the
  // saved choice, so a choice equal to the automatic value still counts as custom.
  co_return json{{"cpus", cpus.value_or(limits.auto_cpus)},
                 {"mem_mb", mem_mb.value_or(limits.auto_mem_mb)},
                 {"auto_cpus", limits.auto_cpus},
                 {"auto_mem_mb", limits.auto_mem_mb},
                 {"max_cpus", limits.max_cpus},
                 {"min_mem_mb", limits.min_mem_mb},
                 {"max_mem_mb", limits.max_mem_mb},
                 {"custom", target->vm.res_cpus != 0 || target->vm.res_mem_mb != 0},
                 {"compat", false}};
}

Task<Result<json>> set_vm_resources_command(App& app, const CommandArgs& args) {
  // The permit lives until this coroutine ends, so it covers every wait inside set_steps().
  auto permit = take_operation_guard(app);
  if (!permit) co_return fail(std::move(permit.error()));
  if (auto done = co_await set_steps(args); !done) co_return fail(std::move(done.error()));
  co_return json(nullptr);
}

}  // namespace velto
