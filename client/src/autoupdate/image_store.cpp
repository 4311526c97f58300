/*
 * Chooses the folder for new machines and finds a VM's first storage controller by running the
 * manager tool and scanning its output.
 */
#include "autoupdate/image_store.hpp"

#include "util/files.hpp"
#include "util/manager_tool.hpp"
#include "util/text.hpp"

namespace velto {

std::optional<fs::path> vms_dir() {
  auto data = data_dir();
  if (data == default_data_dir()) return std::nullopt;
  return data / "vms";
}

Result<std::string> read_storage_controller(std::string_view info) {
  constexpr std::string_view kKey = "storagecontrollername0=";
  for (auto line : split_lines(info)) {
    // The key includes the equals sign, so only that exact name matches; the first match wins, and
    // output without one is an error.
    if (!line.starts_with(kKey)) continue;
    return std::string(unquote(line.substr(kKey.size())));
  }
  return fail("读不到虚拟机的磁盘控制器");
}

Task<Result<std::string>> storage_controller_name(std::string tool, std::string vm) {
  auto out = co_await run_manager_tool(std::move(tool), {"showvminfo", std::move(vm), "--machinereadable"});
  if (!out) co_return fail(std::move(out.error()));
  co_return read_storage_controller(*out);
}

}  // namespace velto
