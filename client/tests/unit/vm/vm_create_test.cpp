// The rules of VM creation that need no hypervisor: names, the diagnostics of a
// failure, the template's size and the disk space an import needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/state.hpp"
#include "vm/corvane/create.hpp"
#include "vm/corvane/template.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {
namespace {

// Each pair is id first, then name. Every other field of the entry keeps its default, so tests
// built on this may rely on those two only.
std::vector<VmEntry> vms_named(std::vector<std::pair<std::string, std::string>> id_names) {
  std::vector<VmEntry> vms;
  for (auto& [id, name] : id_names) vms.push_back(VmEntry{.id = id, .name = name});
  return vms;
}

TEST(VmName, Rules) {
  // The mixed-case name is there for the duplicate checks: "dev box" and " DEV BOX " must both
  // clash with it, so names are compared without regard to case and after trimming.
  const auto vms = vms_named({{"00000001", "Dev Box"}, {"00000002", "虚拟机 1"}});
  struct Case {
    std::string name;
    // Id of the VM that the duplicate check skips, empty when a new VM is named. Only that one
    // entry is skipped: 00000001 may keep "dev box" but still can't take the name held by
    // 00000002.
    std::optional<std::string> leave_out;
    std::string expect;  // the trimmed name, or "!" and the message
  };
  // Length is counted in characters, not bytes: twenty Chinese characters take 60 bytes in UTF-8
  // and pass, while 21 ASCII letters fail. Blanks at the ends are trimmed first, so a name of only
  // a space and a tab counts as empty.
  const std::vector<Case> cases = {
      {"  工作机  ", {}, "工作机"},
      {" \t ", {}, "!名称不能为空"},
      {"一二三四五六七八九十一二三四五六七八九十", {}, "一二三四五六七八九十一二三四五六七八九十"},
      {"一二三四五六七八九十一二三四五六七八九十一", {}, "!名称最长 20 个字"},
      {"abcdefghijklmnopqrstu", {}, "!名称最长 20 个字"},
      {"a\tb", {}, "!名称里不能有控制字符"},
      {"a\x7f", {}, "!名称里不能有控制字符"},
      {"a\xc2\x85z", {}, "!名称里不能有控制字符"},  // U+0085
      {"a\xc2\xa0z", {}, "a\xc2\xa0z"},             // U+00A0 is no control
      {"dev box", {}, "!已有同名的虚拟机"},
      {" DEV BOX ", {}, "!已有同名的虚拟机"},
      {"dev box", "00000001", "dev box"},  // a rename keeps its own name
      {"虚拟机 1", "00000001", "!已有同名的虚拟机"},
  };
  for (const auto& c : cases) {
    auto got = validate_vm_name(vms, c.leave_out, c.name);
    // Folding the result and the error into one string lets a single comparison check both; the
    // "!" keeps an error message from passing as an accepted name.
    const std::string text = got ? *got : "!" + got.error().message();
    EXPECT_EQ(text, c.expect) << "name [" << c.name << "]";
  }
}

TEST(VmName, DefaultFillsTheFirstGap) {
  EXPECT_EQ(default_vm_name({}), "虚拟机 1");
  EXPECT_EQ(default_vm_name(vms_named({{"a", "虚拟机 1"}, {"b", "虚拟机 3"}})), "虚拟机 2");
  // The order of the entries doesn't matter: 2 and 1 are both taken, so the next number is 3.
  EXPECT_EQ(default_vm_name(vms_named({{"a", "虚拟机 2"}, {"b", "虚拟机 1"}})), "虚拟机 3");
  // The whole number is read, so "虚拟机 10" takes 10 and leaves 1 free.
  EXPECT_EQ(default_vm_name(vms_named({{"a", "虚拟机 10"}})), "虚拟机 1");
  // The numbers are shared between the languages: the English page's second VM is "VM 2".
  EXPECT_EQ(default_vm_name(vms_named({{"a", "虚拟机 1"}}), "en"), "VM 2");
  // The prefix is matched without regard to case: "vm 1" takes 1 and "虚拟机 2" takes 2, which leaves
  // 3.
  EXPECT_EQ(default_vm_name(vms_named({{"a", "vm 1"}, {"b", "虚拟机 2"}})), "虚拟机 3");
  EXPECT_EQ(default_vm_name({}, "en"), "VM 1");
}

TEST(CreateDiagnostics, ClassifyError) {
  // Several texts hold words of more than one category, so the order of the matching matters. A
  // text that fits none gives an empty string, not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"connect timed out", "timeout"},
      {"等待超时", "timeout"},
      {"Connection reset by peer", "reset"},
      {"unexpected EOF", "reset"},
      {"DNS lookup failed", "dns"},
      {"SSL certificate problem", "tls"},
      {"connection refused", "refused"},  // "refused" comes before "connection"
      {"Network is down", "unreachable"},
      {"No route to host", "unreachable"},
      {"下载中断，请检查网络后重试（已保存进度，可续传）", "network"},
      {"error sending request", "network"},
      {"磁盘空间不足：需要约 30 GB，可用 25 GB", "nospace"},
      {"write failed: No space left on device", "nospace"},
      {"CorvManage snapshot 失败：boom", ""},
  };
  for (const auto& [text, category] : cases) EXPECT_EQ(classify_error(text), category) << text;
}

TEST(CreateDiagnostics, FailureCodes) {
  struct Case {
    // The part of the text before "|" is taken as the code if it has the right form. Otherwise
    // known phrases in the text decide, and the stage supplies the fallback.
    std::string text, stage;
    // Empty for outcomes that carry a well-formed prefix but must yield no failure code, such as a
    // cancelled creation or a used-up quota.
    std::optional<std::string> code;
  };
  // The 33-letter prefix and the lower-case one are both refused as codes, so their results come
  // from the stage: "import" gives IMPORT_FAILED and an empty stage gives CREATE_FAILED. With the
  // same stage, "No such file or directory" still turns an import failure into CORV_BROKEN,
  // because the text is weighed before the stage.
  const std::vector<Case> cases = {
      {"NO_QUOTA|已购买 2 台，已创建 2 台", "precheck", std::nullopt},
      {"CANCELLED|已取消（下载进度已保存，下次会接着下载）", "image", std::nullopt},
      {"NEED_CORVANE|需要先安装 Corvane", "precheck", std::nullopt},
      {"VPN_TIMEOUT|等待 VPN 连接超时", "vpn", std::nullopt},
      {"SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载", "image", "SIGNATURE"},
      {"DEVICE|设备注册失败", "config", "DEVICE"},
      {"lower|case prefix is no code", "import", "IMPORT_FAILED"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ_ABCDEF|33 letters", "", "CREATE_FAILED"},
      {"磁盘空间不足：需要约 30 GB，可用 25 GB", "image", "NO_DISK"},
      {"CorvManage import 失败：No such file or directory", "import", "CORV_BROKEN"},
      {"文件校验失败（SHA-256 不一致），已删除损坏的下载，请重试", "image", "IMAGE_HASH"},
      {"下载中断，请检查网络后重试（已保存进度，可续传）", "image", "IMAGE_DOWNLOAD"},
      {"你取消了管理员授权，Corvane 未安装", "velto", "CORV_CANCELLED"},
      {"Corvane 安装失败：installer: failed", "velto", "CORV_INSTALL"},
      {"CorvManage import 失败：bad appliance", "import", "IMPORT_FAILED"},
      {"CorvManage snapshot 失败：boom", "", "CREATE_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_failure_code(c.text, c.stage), c.code) << c.text;
}

TEST(CreateDiagnostics, StageAndInstallerExit) {
  EXPECT_EQ(diag_stage("velto"), "velto");
  // Characters outside the permitted set are dropped, not replaced: the capital I, the space, the
  // digit and the "!" go, while lower-case letters and the hyphen stay.
  EXPECT_EQ(diag_stage("Im-port 2!"), "m-port");
  // A longer stage is cut to 24 characters.
  EXPECT_EQ(diag_stage(std::string(30, 'a')), std::string(24, 'a'));
  EXPECT_EQ(installer_exit_number("Corvane 安装失败：安装程序返回 1603"), 1603);
  EXPECT_EQ(installer_exit_number("错误码 -5"), std::nullopt);
  EXPECT_EQ(installer_exit_number("错误码 3600001"), std::nullopt);
  // A negative number is passed over and the search goes on, so the later 7 is found.
  EXPECT_EQ(installer_exit_number("安装程序返回 -1，错误码 7"), 7);
  // Digits followed by a hyphen are no exit number, and neither half is returned.
  EXPECT_EQ(installer_exit_number("安装程序返回 1-2"), std::nullopt);
  EXPECT_EQ(installer_exit_number("nothing here"), std::nullopt);
}

TEST(CreateDiagnostics, FailingCheckLines) {
  const std::vector<CheckItem> checks = {
      {"os", PageText("操作系统"), "ok", PageText("macOS 14.5")},
      {"ram", PageText("内存"), "fail", PageText("5 GB（建议 8 GB 以上）")},
      {"disk", PageText("磁盘空间"), "fail", PageText("可用 20 GB（建议 40 GB 以上）")},
      {"velto", PageText("Corvane"), "warn", PageText("未安装")}};
  std::vector<std::string> lines;
  for (const auto& line : failing_check_lines(checks)) lines.push_back(line.text);
  // Only "fail" items give a line, in their original order; "ok" and "warn" are left out. Label
  // and value are joined by a full-width colon.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"内存：5 GB（建议 8 GB 以上）", "磁盘空间：可用 20 GB（建议 40 GB 以上）"}));
}

TEST(Template, ProcessorsAndMemory) {
  struct Case {
    std::uint32_t cpus;
    double ram_gb;
    std::uint32_t want_cpus, want_mb;
  };
  // Processors are half the host's, held between 2 and 4: 6 gives 3, 10 would give 5 and is cut to
  // 4, 1 is raised to 2. Memory is a quarter of the host's, held between 2048 and 8192 MB: 12.5 GB
  // gives 3200, 64 GB would give 16384 and is cut to 8192.
  for (auto c : std::vector<Case>{{8, 16, 4, 4096},
                                  {4, 8, 2, 2048},
                                  {16, 64, 4, 8192},
                                  {1, 4, 2, 2048},
                                  {6, 12.5, 3, 3200},
                                  {10, 7.99, 4, 2048}}) {
    EXPECT_EQ(template_cpus(c.cpus), c.want_cpus) << c.cpus;
    EXPECT_EQ(template_memory_mb(c.ram_gb), c.want_mb) << c.ram_gb;
  }
}

TEST(Template, SpaceForAnImport) {
  constexpr std::uint64_t GiB = 1ull << 30;
  using V = ImportSpace::Verdict;
  struct Case {
    std::uint64_t image, seed;
    double free_gb;
    V verdict;
  };
  // A 10 GiB image needs 30. With 25 free, dropping an 8 GiB seed makes 33 and is enough, while a
  // 2 GiB seed makes only 27 and the import stays short.
  for (auto c : std::vector<Case>{{10 * GiB, 0, 30, V::enough},
                                  {10 * GiB, 8 * GiB, 25, V::drop_seed},
                                  {10 * GiB, 2 * GiB, 25, V::short_of_space},
                                  {10 * GiB, 5 * GiB, 25, V::drop_seed},  // exactly enough with the seed
                                  {10 * GiB, 0, 25, V::short_of_space},
                                  {0, 0, 0, V::enough}}) {
    auto got = import_space(c.image, c.free_gb, c.seed);
    EXPECT_EQ(got.verdict, c.verdict) << c.image << " " << c.seed << " " << c.free_gb;
  }
  // The need is stated in full; the 2 GiB that the seed could free are not taken off.
  EXPECT_DOUBLE_EQ(import_space(10 * GiB, 25, 2 * GiB).need_gb, 30);
}

// What start-up removes after creations that were killed halfway, and what it never
// touches.
TEST(Leftovers, OnlyMachinesOfUnfinishedCreationsAreRemoved) {
  State state;
  state.vms = {VmEntry{.id = "0000aaaa", .name = "a", .machine = "VELTO-0000aaaa"},
               // An upgraded VM runs on a machine of another name; its id still owns "VELTO-0000bbbb".
               VmEntry{.id = "0000bbbb", .name = "b", .machine = "VELTO-0000bbbb-1700000000"}};
  state.creating = {Creating{"0000cccc", "VELTO-0000cccc", 111},   // its process is gone
                    Creating{"0000dddd", "VELTO-0000dddd", 222},   // still running
                    Creating{"0000eeee", "VELTO-0000eeee", 333},   // gone before its clone was made
                    Creating{"0000aaaa", "VELTO-0000aaaa", 444}};  // names a recorded VM: only the note goes
  // Besides the recorded machines, the list holds near misses that must stay: a name without an
  // id, an id in capitals, one of seven digits and a foreign VM. "VELTO-0000eeee" is absent, so
  // only its note can be found.
  const std::vector<std::string> machines = {
      "VELTO-Template", "VELTO-0000aaaa", "VELTO-0000bbbb", "VELTO-0000bbbb-1700000000",
      "VELTO-0000cccc", "VELTO-0000dddd", "VELTO-0000ffff", "VELTO-0000FFFF",
      "VELTO-0000fff",  "Other VM"};
  // Stands in for the process check, so the outcome doesn't depend on what runs on the test host.
  auto running = [](std::uint32_t pid) { return pid == 222; };
  auto text = [](const std::vector<Leftover>& found) {
    std::vector<std::string> out;
    for (const auto& l : found)
      out.push_back(l.machine + (l.registered ? " registered" : "") + (l.noted ? " noted" : "") +
                    (l.remove ? "" : " note-only"));
    return out;
  };
  // Noted creations come first, in the order of their notes, then unowned machines.
  // "VELTO-0000ffff" has neither a VM nor a note, and is reported only because the second argument
  // is true.
  EXPECT_EQ(text(find_leftovers(state, true, machines, running)),
            (std::vector<std::string>{"VELTO-0000cccc registered noted", "VELTO-0000eeee noted",
                                      "VELTO-0000aaaa noted note-only", "VELTO-0000ffff registered"}));
  // Without a state file of its own word, no machine counts as unowned.
  EXPECT_EQ(text(find_leftovers(state, false, machines, running)),
            (std::vector<std::string>{"VELTO-0000cccc registered noted", "VELTO-0000eeee noted",
                                      "VELTO-0000aaaa noted note-only"}));
  // With no notes and the flag false nothing is reported, though several machines have names of
  // the matching form.
  EXPECT_EQ(text(find_leftovers(State{}, false, machines, running)), std::vector<std::string>{});
}

}  // namespace
}  // namespace velto
