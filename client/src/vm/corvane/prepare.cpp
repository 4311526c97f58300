/*
 * Turns facts about the Mac (screen, memory, CPUs, folders, ports) into the values a VM is given,
 * and passes them on through the manager tool or guest properties. Small synchronous functions
 * decide the values; the coroutines gather the inputs, compare them with what is set now where
 * that is known, and run the tool. Screen data goes from query_host_screen() through
 * zoomed_scale() and screen_value() into the guest property. Trouble with the screen, CPU or
 * memory steps does not reach the caller, while the shared folder and the start return their
 * errors.
 */
#include "vm/corvane/prepare.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/screen.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/vm_ops.hpp"
#include "vm/precheck.hpp"

namespace velto {

namespace {

// All bounds are inclusive. A NaN scale fails the comparisons and is refused as well.
bool valid_screen(const HostScreen& s) {
  return s.width >= 1024 && s.width <= 5120 && s.height >= 720 && s.height <= 3200 && s.scale >= 1 && s.scale <= 4;
}

std::optional<double> parse_scale(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and accepts "inf" and "nan", so the end
  // position and finiteness are both checked: "2.0x" and "inf" give nothing.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Explicit ranges do not depend on the locale and are defined for negative chars, so the bytes of
// a multi-byte UTF-8 character count as neither letter nor digit.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<HostScreen> usable_host_screen(HostScreen measured) {
  if (valid_screen(measured)) return measured;
  // Half of a scale below 2 would fall under the minimum of 1. For example, 6016x3384@2 is too
  // large as it stands and becomes 3008x1692@1.
  if (measured.scale < 2) return std::nullopt;
  HostScreen half{measured.width / 2, measured.height / 2, measured.scale / 2};
  if (valid_screen(half)) return half;
  return std::nullopt;
}

std::optional<HostScreen> parse_host_screen(std::string_view output) {
  auto text = trim_space(output);
  auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto size = text.substr(0, at);
  auto x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_unsigned(size.substr(0, x), UINT32_MAX);
  auto h = parse_unsigned(size.substr(x + 1), UINT32_MAX);
  auto s = parse_scale(text.substr(at + 1));
  if (!w || !h || !s) return std::nullopt;
  return usable_host_screen({std::uint32_t(*w), std::uint32_t(*h), float(*s)});
}

Task<std::optional<HostScreen>> query_host_screen() {
  co_return co_await on_blocking([] {
    // Filled once by the first caller; the others wait for it inside the static's
    // initialisation.
    static const std::optional<HostScreen> cached = []() -> std::optional<HostScreen> {
      auto measured = platform::measure_main_screen();
      // Negative sizes are turned away before the casts to unsigned below. Nothing is cached just
      // like a screen, so a failed measurement is not tried again in this process.
      if (!measured || measured->physical.width < 0 || measured->physical.height < 0) return std::nullopt;
      return usable_host_screen(
          {std::uint32_t(measured->physical.width), std::uint32_t(measured->physical.height), float(measured->scale)});
    }();
    return cached;
  });
}

Task<std::pair<std::uint32_t, std::uint32_t>> host_screen_size() {
  auto screen = co_await query_host_screen();
  if (!screen) co_return kDefaultScreenSize;
  co_return std::pair{screen->width, screen->height};
}

std::string screen_value(std::uint32_t width, std::uint32_t height, double scale) {
  char buf[64];
  // Fixed decimals put a point before the zeros that are stripped, so whole digits survive: 2 goes
  // "2.00", "2.", "2", and 10 stays "10".
  std::snprintf(buf, sizeof buf, "%.2f", scale);
  std::string s = buf;
  while (s.ends_with('0')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  return std::to_string(width) + "x" + std::to_string(height) + "@" + s;
}

double zoomed_scale(double scale, std::uint16_t vm_zoom) {
  double zoom = std::ranges::find(kZoomSteps, vm_zoom) != kZoomSteps.end() ? vm_zoom / 100.0 : 1.0;
  // The result has no more precision than screen_value() prints: 1.333 at zoom 100 becomes 133.3,
  // then 133, then 1.33.
  return std::round(std::clamp(scale * zoom, 0.5, 4.0) * 100) / 100;
}

Task<void> apply_host_screen(std::string tool, std::string machine, std::string id,
                             std::optional<std::string> current) {
  auto prefs = load_display_prefs(id);
  std::uint16_t zoom = prefs ? prefs->vm_zoom : 100;
  auto screen = co_await query_host_screen();
  if (!screen) {
    // An empty optional differs from every string, so the property is also deleted when the caller
    // has not read it. The result of the delete is ignored.
    if (current != "")
      (void)co_await delete_guest_prop(std::move(tool), std::move(machine), std::string(prop::kHostScreen));
    co_return;
  }
  auto value = screen_value(screen->width, screen->height, zoomed_scale(screen->scale, zoom));
  // A default Status is a success, so an unchanged value skips the tool run and still reaches the
  // INFO line below.
  Status set;
  if (current != value) set = co_await set_guest_prop(tool, machine, std::string(prop::kHostScreen), value);
  if (!set) {
    app_log("WARN", "vm", "告诉虚拟机宿主屏幕失败（分辨率按 1920×1080）：" + set.error().full_text());
    co_return;
  }
  // Passing scale 1 yields the zoom that took effect, so a stored zoom outside kZoomSteps is
  // logged as 100%.
  auto percent = std::lround(zoomed_scale(1, zoom) * 100);
  app_log("INFO", "vm",
          machine + "：虚拟机分辨率跟宿主屏幕 " + value + "（字和图标大小 " + std::to_string(percent) + "%）");
}

MemoryLimits memory_limits(double ram_gb) {
  constexpr std::int64_t kMin = 2048, kCap = 16384;
  auto m = std::int64_t(ram_gb * 1024);
  // The ceiling is the smaller of all but 1024 MB and three quarters of the memory; the first
  // decides only below 4 GiB. 16 GiB gives min(15360, 12288) = 12288, and 32 GiB gives 24576, cut
  // to 16384. A 2 GiB Mac computes 1024 and is raised to kMin, so max_mb is never below min_mb.
  auto max = std::min(std::max<std::int64_t>(m - 1024, 0), 3 * (m / 4));
  return {std::uint32_t(kMin), std::uint32_t(std::clamp(max, kMin, kCap))};
}

std::uint32_t user_cpu_target(std::uint32_t host_cpus, std::uint32_t user_cpus) {
  // A host count of 0 means unknown and allows one CPU. Otherwise the smallest value wins: 10
  // wanted on 12 gives 8, and 6 wanted on 4 gives 4.
  if (host_cpus == 0) return 1;
  return std::min({8u, host_cpus, user_cpus});
}

std::uint32_t automatic_cpu_target(std::uint32_t logical_cpus) {
  // Fewer than 6 logical CPUs give 2, even on a host with one; 6 give 3, and 8 or more give 4.
  return logical_cpus < 6 ? 2 : std::min(logical_cpus / 2, 4u);
}

Task<void> apply_vm_resources(std::string tool, std::string machine, std::uint32_t user_cpus,
                              std::uint32_t user_mem_mb) {
  auto host = co_await system_info();
  if (!host) co_return;
  if (user_cpus != 0) {
    auto n = user_cpu_target(host->logical_cpus, user_cpus);
    // A count that could not be read compares unequal to n and is therefore written too. A failed
    // change is only logged, and the memory step below still runs.
    if (co_await vm_cpus(tool, machine) != n) {
      auto set = co_await run_manager_tool_for_effect(tool, {"modifyvm", machine, "--cpus", std::to_string(n)});
      if (set)
        app_log("INFO", "vm", machine + "：CPU 设为 " + std::to_string(n) + " 核（用户配置）");
      else
        app_log("WARN", "vm", machine + "：设置 CPU 数失败：" + set.error().full_text());
    }
  }
  if (user_mem_mb != 0) {
    auto limits = memory_limits(host->ram_gb);
    // clamp needs min_mb <= max_mb, which memory_limits() guarantees. A wish for 20000 MB on a 16
    // GiB Mac becomes 12288.
    auto m = std::clamp(user_mem_mb, limits.min_mb, limits.max_mb);
    if (co_await vm_memory_mb(tool, machine) != m) {
      auto set = co_await run_manager_tool_for_effect(tool, {"modifyvm", machine, "--memory", std::to_string(m)});
      if (set)
        app_log("INFO", "vm", machine + "：内存设为 " + std::to_string(m) + "MB（用户配置）");
      else
        app_log("WARN", "vm", machine + "：设置内存失败：" + set.error().full_text());
    }
  }
}

fs::path share_base_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like a missing one; otherwise the result would be a relative path.
  return (home && *home ? fs::path(home) : data_dir()) / "VELTO-Shared";
}

std::string share_slug(std::string_view vm_name) {
  std::string slug;
  // A dash is added only after a kept character, which collapses runs and prevents a leading dash:
  // "My VM (2)" becomes "My-VM-2".
  for (char c : vm_name) {
    if (is_ascii_alnum(c))
      slug += c;
    else if (!slug.empty() && !slug.ends_with('-'))
      slug += '-';
  }
  while (slug.ends_with('-')) slug.pop_back();
  // The slug is pure ASCII here, so cutting by bytes cannot split a character.
  if (slug.size() > 20) slug.resize(20);
  return slug;
}

bool share_folder_taken(const fs::path& path, const std::vector<std::string>& in_use, bool ignore_disk) {
  // Paths are compared as exact strings; two spellings of one folder do not match.
  if (std::ranges::find(in_use, path.string()) != in_use.end()) return true;
  if (ignore_disk) return false;
  // A dangling link or a folder that cannot be listed cannot be used either.
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link does not pass for a missing path.
  // It goes on to the iterator, which fails on it as it does on a plain file.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return false;
  fs::directory_iterator it(path, ec);
  if (ec) return true;
  return it != fs::directory_iterator{};
}

fs::path default_share_dir(std::string_view vm_name, const std::vector<std::string>& in_use, bool ignore_disk) {
  auto base = share_base_dir();
  auto slug = share_slug(vm_name);
  // A name without an ASCII letter, such as "123" or one wholly in Chinese, falls back to "VM" and
  // always gets a number: "VM-1" first. A slug with a letter is tried bare, then as "Work-1",
  // "Work-2" and so on.
  bool has_letter = std::ranges::any_of(slug, is_ascii_letter);
  std::string name = has_letter ? slug : "VM";
  if (has_letter && !share_folder_taken(base / slug, in_use, ignore_disk)) return base / slug;
  for (unsigned n = 1;; ++n) {
    auto candidate = base / (name + "-" + std::to_string(n));
    if (!share_folder_taken(candidate, in_use, ignore_disk)) return candidate;
  }
}

Task<Result<std::string>> ensure_shared_folder(std::string tool, std::string machine, std::string vm_name,
                                               std::optional<std::vector<std::string>> known_names) {
  std::vector<std::string> in_use;
  for (const auto& vm : load_state().vms)
    if (!vm.share_dir.empty()) in_use.push_back(vm.share_dir);
  // Probing the disk blocks, so it runs on the pool. Capturing by reference works because this
  // coroutine stays suspended until the lambda has finished.
  auto path = co_await on_blocking([&] { return default_share_dir(vm_name, in_use, false); });
  auto text = utf8_lossy(path.string());
  // The folder is made before it is registered, so a failure here leaves the hypervisor's settings
  // untouched.
  if (auto made = co_await ensure_dir_async(path); !made)
    co_return fail(
        std::move(made.error()).wrap(page_text("be.vm.share_failed", "创建共享文件夹失败：{dir}", {{"dir", text}})));
  // Moving the value out leaves the optional engaged, so the test on the next line still tells
  // whether the caller supplied the names.
  Result<std::vector<std::string>> names = std::move(known_names).value_or(std::vector<std::string>{});
  if (!known_names) names = co_await get_shared_folder(tool, machine);
  if (!names) co_return fail(std::move(names.error()));
  if (std::ranges::find(*names, kShareName) == names->end()) {
    auto added = co_await add_shared_folder(std::move(tool), std::move(machine), std::string(kShareName), text,
                                            std::string(kShareMountPoint));
    if (!added) co_return fail(std::move(added.error()));
  }
  app_log("INFO", "vm", "共享文件夹：" + text);
  co_return text;
}

// Goes through the steps of opening a real listener, each skipped once one has failed, so any
// error counts as not free. The acceptor closes on return, which releases the port; the answer
// holds only for that moment.
bool port_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  // As a listener opens: connections that ended lately (TIME_WAIT) do not hold the port.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), port}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

// Reads saved entries only, so a port counts whether or not its VM is running.
std::vector<std::uint16_t> other_ssh_ports(const State& state, std::string_view id) {
  std::vector<std::uint16_t> ports;
  for (const auto& vm : state.vms)
    if (vm.id != id && vm.ssh_port != 0) ports.push_back(vm.ssh_port);
  return ports;
}

std::vector<std::int32_t> integers_in(std::string_view text) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    auto start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A run that is too large is dropped, not clamped, and later numbers move up a place. Signs
    // and points merely separate: "60.00" yields 60 and 0.
    if (auto n = parse_unsigned(text.substr(start, i - start), std::numeric_limits<std::int32_t>::max()))
      out.push_back(std::int32_t(*n));
  }
  return out;
}

std::optional<std::pair<std::int32_t, std::int32_t>> display_size_from_profiler(std::string_view output) {
  auto lines = split_lines(output);
  for (auto line : lines) {
    if (line.find("UI Looks like:") == std::string_view::npos) continue;
    auto n = integers_in(line);
    // Only the first "UI Looks like:" line is considered; with fewer than two numbers in it, the
    // search falls through to "Resolution:".
    if (n.size() >= 2) return std::pair{n[0], n[1]};
    break;
  }
  for (auto line : lines) {
    if (!trim_space(line).starts_with("Resolution:")) continue;
    auto n = integers_in(line);
    // Retina lines give physical pixels, so they are halved: "Resolution: 2880 x 1800 Retina"
    // gives 1440 x 900. The first such line settles the answer, and later displays are not
    // consulted.
    std::int32_t d = line.find("Retina") != std::string_view::npos ? 2 : 1;
    if (n.size() >= 2) return std::pair{n[0] / d, n[1] / d};
    return std::nullopt;
  }
  return std::nullopt;
}

std::string window_geometry(std::int32_t width, std::int32_t height) {
  // Starts from 80% of the width at 16:9 and switches to 80% of the height when that is too tall.
  // 1440x900 gives "144,151,1152,648,max"; 2560x1080 would need a height of 1152, so it becomes
  // 1536x864 at 512,133. The 64-bit arithmetic keeps the multiplication by 8 from overflowing.
  std::int64_t w = 8LL * width / 10, h = w * 9 / 16;
  if (8LL * height / 10 < h) {
    h = 8LL * height / 10;
    w = h * 16 / 9;
  }
  auto x = (width - w) / 2, y = (height - h) / 2 + 25;
  auto text = std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h);
  return height < 1200 ? text + ",max" : text;
}

Task<std::optional<std::pair<std::int32_t, std::int32_t>>> main_display_size() {
  auto size = co_await on_blocking([] { return platform::main_screen_logical_size(); });
  if (!size) co_return std::nullopt;
  co_return std::pair{size->width, size->height};
}

bool main_window_in_front(platform::Host& host) {
  auto* window = host.window("main");
  return window && window->is_visible() && !window->is_minimized() && window->is_focused();
}

namespace {

Task<void> app_nap_off(std::string id) {
  // An error in run means the program could not be run; a non-zero exit is a separate case,
  // explained by its stderr. Neither is returned, so neither can stop the start.
  auto run = co_await run_process({.program = "defaults", .args = {"write", id, "NSAppSleepDisabled", "-bool", "YES"}});
  if (!run)
    app_log("WARN", "corv", "关闭 App Nap 失败（" + id + "）：" + run.error().full_text());
  else if (!run->status.success())
    app_log("WARN", "corv", "关闭 App Nap 失败（" + id + "）：" + std::string(trim_space(run->err)));
}

}  // namespace

Task<Status> boot_vm(std::string tool, std::string machine, bool window) {
  using namespace asio::experimental::awaitable_operators;
  // Both writes run side by side, and startvm is issued only once both have ended.
  co_await (app_nap_off(VELTO_CORV_VM_BUNDLE_ID) && app_nap_off(VELTO_CORV_MANAGER_BUNDLE_ID));
  co_return co_await run_manager_tool_for_effect(
      std::move(tool), {"startvm", std::move(machine), "--type", window ? "gui" : "headless"});
}

}  // namespace velto
