// The readers of the manager tool's output, over a table of fixture outputs, and the
// pure parts of the pre-flight checks.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "updates/autoupdate/image_store.hpp"
#include "util/manager_tool.hpp"
#include "vm/corvane/vm_ops.hpp"
#include "vm/precheck.hpp"

using namespace velto;

namespace {

using Opt = std::optional<std::string>;
using Num = std::optional<std::uint32_t>;
using Names = std::vector<std::string>;

// Each row sets the expected answers beside the output they are read from. Rows are filled by
// position, so a field added in the middle shifts the values after it. For an optional field {}
// demands that nothing be found, which differs from "", found but empty.
struct Fixture {
  const char* what;
  std::string info;  // showvminfo --machinereadable
  Opt state;         // nullopt: no state line
  Num cpus;
  Num memory;
  Names folders;
  Opt share_path;  // host path of "velto-share"
  Opt controller;  // nullopt: no controller line
  Opt data_slot;   // medium on port 1 of that controller ("SATA" when there is none)
};

// In the second row cpus=two does not parse, so the next cpus line counts and +2 gives 2. In the
// fourth the path loses both quotes at its end and its doubled backslashes become single, while
// the lone backslash before the inner quote stays. In the fifth, mapping 10 is not taken for
// mapping 1, and storagecontrollername1 gives no controller. In the last, a mapping without a
// number still pairs its name with its path.
const std::vector<Fixture> kFixtures = {
    {"plain values, CRLF line ends",
     "name=\"VELTO-1\"\r\nVMState=\"running\"\r\ncpus=4\r\nmemory=8192\r\nstoragecontrollername0=\"SATA\"\r\n"
     "\"SATA-0-0\"=\"/vms/sys.vdi\"\r\n\"SATA-1-0\"=\"/data/disks/0a1b2c3d-data.vdi\"\r\n",
     "running",
     4,
     8192,
     {},
     {},
     "SATA",
     "/data/disks/0a1b2c3d-data.vdi"},
    {"two quotes make an empty state; a bad cpus line is passed over; a negative memory is none",
     "VMState=\"\"\ncpus=two\ncpus=+2\nmemory=-1\nstoragecontrollername0=\"SATA\"\n\"SATA-1-0\"=\"none\"",
     "",
     2,
     {},
     {},
     {},
     "SATA",
     {}},
    {"no state line; white space around a number; overflow and a lone sign are no numbers",
     "cpus= 3 \nmemory=4294967296\nmemory=+\n\"SATA-1-0\"=\"\"\n",
     {},
     3,
     {},
     {},
     {},
     {},
     {}},
    {"every quote at either end goes; the share's path comes from the mapping with its number",
     "VMState=\"\"saved\"\"\nmemory=+4096\ncpus=-4\n"
     "SharedFolderNameMachineMapping1=\"other\"\nSharedFolderPathMachineMapping1=\"/elsewhere\"\n"
     "SharedFolderNameMachineMapping2=\"velto-share\"\n"
     "SharedFolderPathMachineMapping2=\"C:\\\\Users\\\\me \\\"x\\\"\"\n"
     "SharedFolderNameMachineMappingX\nstoragecontrollername0=IDE\n\"IDE-1-0\"=\"/d.vdi\"",
     "saved",
     {},
     4096,
     {"other", "velto-share"},
     "C:\\Users\\me \\\"x\\",
     "IDE",
     "/d.vdi"},
    {"a share named but without its path line; another controller's slot does not count",
     "VMState=aborted-saved\nSharedFolderNameMachineMapping1=\"velto-share\"\n"
     "SharedFolderPathMachineMapping10=\"/not/this\"\nstoragecontrollername1=\"SATA\"\n\"NVMe-1-0\"=\"/x.vdi\"",
     "aborted-saved",
     {},
     {},
     {"velto-share"},
     {},
     {},
     {}},
    {"a name that only begins like the share does not match",
     "SharedFolderNameMachineMapping1=\"velto-share2\"\nSharedFolderPathMachineMapping1=\"/a\"\n"
     "SharedFolderNameMachineMapping=\"velto-share\"\nSharedFolderPathMachineMapping=\"/b\"\n",
     {},
     {},
     {},
     {"velto-share2", "velto-share"},
     "/b",
     {},
     {}},
};

}  // namespace

// The ASSERTs leave the test at once, because the value or error behind them could not be read
// otherwise. A failure there also keeps the later rows from running, and SCOPED_TRACE names the
// row that failed.
TEST(CorvaneReaders, FixtureOutputs) {
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.what);
    auto state = read_vm_state(f.info);
    if (f.state) {
      ASSERT_TRUE(state) << state.error().full_text();
      EXPECT_EQ(*state, *f.state);
    } else {
      // A missing state line is an error, whereas VMState="" is a success with an empty text.
      // Callers can tell the two apart, and the rows hold both.
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().full_text(), "无法读取虚拟机状态");
    }
    // A number may carry a plus sign but must fit 32 unsigned bits: 4294967296 is one past the
    // largest and gives nothing, just as -1 does.
    EXPECT_EQ(read_vm_number(f.info, "cpus"), f.cpus);
    EXPECT_EQ(read_vm_number(f.info, "memory"), f.memory);
    EXPECT_EQ(read_shared_folder_names(f.info), f.folders);
    EXPECT_EQ(shared_folder_host_path(f.info, "velto-share"), f.share_path);
    auto controller = read_storage_controller(f.info);
    if (f.controller) {
      ASSERT_TRUE(controller);
      EXPECT_EQ(*controller, *f.controller);
    } else {
      ASSERT_FALSE(controller);
      EXPECT_EQ(controller.error().full_text(), "读不到虚拟机的磁盘控制器");
    }
    // Rows without a controller still look under SATA. The fifth thus shows that "NVMe-1-0" does
    // not answer for it, and the third that an empty medium is no disk, like the word none in the
    // second.
    EXPECT_EQ(read_data_slot(f.info, f.controller.value_or("SATA")), f.data_slot);
  }
}

TEST(CorvaneReaders, ListedMachineNeedsItsClosingQuote) {
  // The wanted name occurs twice without counting: once as the beginning of a longer quoted name
  // and once on a line without quotes. A plain substring search would accept either.
  const std::string list = "\"VELTO-0a1b2c3d-old\" {1}\r\n\"VELTO-Template\" {2}\nVELTO-0a1b2c3d\n";
  EXPECT_FALSE(listed_in_vms(list, "VELTO-0a1b2c3d"));
  EXPECT_TRUE(listed_in_vms(list, "VELTO-Template"));
  EXPECT_TRUE(listed_in_vms(list + "\"VELTO-0a1b2c3d\" {3}", "VELTO-0a1b2c3d"));
  EXPECT_FALSE(listed_in_vms("", "VELTO-Template"));
}

TEST(CorvaneReaders, ExtraDataEnumeration) {
  // The key ends at the first ", Value: " and the rest of the line is the value, commas included.
  // GUI/Odd therefore keeps "a, Value: b". Lines without that separator yield no entry, and the
  // carriage return of the first line is not part of its value.
  const std::string list =
      "Key: GUI/Scale, Value: true\r\n"
      "Key: GUI/RestrictedRuntimeViewMenuActions, Value: ToggleMenuBar,ToggleStatusBar\n"
      "Key: GUI/LastNormalWindowPosition, Value: 40,65,1600,900\n"
      "Key: GUI/Empty, Value: \n"
      "Key: GUI/Odd, Value: a, Value: b\n"
      "No value set!\n"
      "Key without a value\n";
  const std::map<std::string, std::string, std::less<>> want = {
      {"GUI/Scale", "true"},
      {"GUI/RestrictedRuntimeViewMenuActions", "ToggleMenuBar,ToggleStatusBar"},
      {"GUI/LastNormalWindowPosition", "40,65,1600,900"},
      {"GUI/Empty", ""},
      {"GUI/Odd", "a, Value: b"}};
  EXPECT_EQ(read_extra_data(list), want);
  EXPECT_TRUE(read_extra_data("").empty());
}

// One decimal is kept and a trailing ".0" is dropped: 7.96 becomes 8.0 and prints as "8", while
// 7.94 prints as "7.9". The 0.05 row shows that a half goes up.
TEST(Precheck, RoundingAndNumberTexts) {
  struct Case {
    double raw;
    std::string text;
  };
  for (auto [raw, text] : std::vector<Case>{{16.0, "16"},
                                            {15.5, "15.5"},
                                            {0.0, "0"},
                                            {7.96, "8"},
                                            {7.94, "7.9"},
                                            {30.04, "30"},
                                            {24.96, "25"},
                                            {6335076761.0 / (1 << 30), "5.9"},
                                            {0.05, "0.1"}})
    EXPECT_EQ(decimal_text(round_one_decimal(raw)), text) << raw;
}

// The free space is the fourth column of the line below the header. A missing line, too few
// columns or a word in that column gives 0, which a caller cannot tell from a full disk.
TEST(Precheck, DfAndVersionPieces) {
  EXPECT_EQ(df_available_kib("Filesystem 1024-blocks Used Available Capacity\n/dev/disk3s5 100 50 20971520 50% /"),
            20971520);
  EXPECT_EQ(df_available_kib("header only\n"), 0);
  EXPECT_EQ(df_available_kib("h\n/dev/disk 1 2\n"), 0);
  EXPECT_EQ(df_available_kib("h\n/dev/disk 1 2 lots\n"), 0);
  // The major version is the number before the first dot; text that does not begin with one gives
  // 0, which the report below judges as a failure.
  EXPECT_EQ(os_major_of("13"), 13u);
  EXPECT_EQ(os_major_of("13.0"), 13u);
  EXPECT_EQ(os_major_of("12.7.1"), 12u);
  EXPECT_EQ(os_major_of(""), 0u);
  EXPECT_EQ(os_major_of("x.1"), 0u);
}

TEST(Precheck, LevelsAndReport) {
  struct Case {
    double ram, disk;
    std::uint32_t os_major;
    std::string ram_level, disk_level, os_level;
  };
  // The rows sit on both sides of each limit. Memory is ok at 8, a warning at 7.9 and 6, a failure
  // at 5.9; disk is ok at 40, a warning at 39.9 and 25, a failure at 24.9; system 13 passes and 12
  // does not.
  for (const auto& c : std::vector<Case>{{16, 40, 14, "ok", "ok", "ok"},
                                         {8, 39.9, 13, "ok", "warn", "ok"},
                                         {7.9, 25, 12, "warn", "warn", "fail"},
                                         {5.9, 24.9, 0, "fail", "fail", "fail"},
                                         {6, 0, 13, "warn", "fail", "ok"}}) {
    SystemInfo info;
    info.ram_gb = c.ram;
    info.disk_free_gb = c.disk;
    info.os_major = c.os_major;
    info.os_label = "macOS x";
    auto report = build_precheck_report(info, std::nullopt);
    ASSERT_EQ(report.checks.size(), 5u);
    std::vector<std::string> ids, levels;
    for (const auto& item : report.checks) {
      ids.push_back(item.id);
      levels.push_back(item.level);
    }
    // The order of the checks is part of the result: the next test picks the system and the
    // installed-version checks by position, 0 and 4.
    EXPECT_EQ(ids, (std::vector<std::string>{"os", "virt", "ram", "disk", "velto"}));
    EXPECT_EQ(levels, (std::vector<std::string>{c.os_level, "ok", c.ram_level, c.disk_level, "warn"})) << c.ram;
    // A warning does not prevent installing. The 39.9 disk row still can, and so can a machine
    // whose last check warns because no installed version was given.
    EXPECT_EQ(report.can_install, c.os_level != "fail" && c.ram_level != "fail" && c.disk_level != "fail");
    EXPECT_FALSE(report.velto_installed);
  }
}

TEST(Precheck, OffTheMacTheSystemNameIsNotJudgedByVersion) {
  SystemInfo info;
  info.os_label = "Debian GNU/Linux 12 (bookworm)";
  // With this off, the label alone is shown and passes, so os_major can stay unset here; judged by
  // version, a major of 0 would fail.
  info.os_by_version = false;
  info.ram_gb = 16;
  info.disk_free_gb = 100;
  auto report = build_precheck_report(info, "3.2.1");
  EXPECT_EQ(report.checks[0].level, "ok");
  EXPECT_EQ(report.checks[0].detail.text, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(report.checks[4].detail.text, "已安装 3.2.1");
  EXPECT_TRUE(report.can_install && report.velto_installed);
  // Thirty characters reach just past "label": and stop before its value, so this pins the order
  // of the keys and not the wording.
  EXPECT_EQ(precheck_report_json(report).dump().substr(0, 30), R"({"checks":[{"id":"os","label":)");
}

TEST(CorvaneReaders, NatRuleByName) {
  // A rule's name is the text between the opening quote of a Forwarding value and its first comma.
  // The sshd rule stands first so that a prefix match for ssh would show, and the last check below
  // demands the Forwarding key itself.
  const std::string info =
      "nic1=\"nat\"\nForwarding(0)=\"sshd,tcp,127.0.0.1,2000,,22\"\nForwarding(1)=\"ssh,tcp,127.0.0.1,2222,,22\"\n";
  EXPECT_TRUE(has_nat_rule(info, "ssh"));
  EXPECT_TRUE(has_nat_rule(info, "sshd"));
  EXPECT_FALSE(has_nat_rule(info, "ss"));  // a prefix of a name is no rule
  EXPECT_FALSE(has_nat_rule("nic1=\"nat\"\nssh=\"ssh,tcp\"\n", "ssh"));
}
