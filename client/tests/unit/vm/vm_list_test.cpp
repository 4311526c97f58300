// The VM list: its readers (image versions, the two enumerate line forms, host and
// port texts) and the whole reply against the CorvManage stand-in, with the
// registries a running VM's entry draws from filled in by hand.
#include "vm/corvane/vm_list.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_state.hpp"
#include "desktop/lantunnel.hpp"
#include "hostlink/hostcli.hpp"
#include "hostlink/hostx/host_keys.hpp"
#include "network/netwatch.hpp"
#include "platform/headless.hpp"
#include "platform/keychain.hpp"
#include "service/keys.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"
#include "util/net.hpp"
#include "util/state.hpp"
#include "vm/corvane/device.hpp"
#include "vm/corvane/guest_props.hpp"

using namespace velto;

namespace {

// Tests the VM list from its small text readers up to the full JSON reply. The readers run on
// literal input. The VmList fixture points the code at a simulated CorvManage with its own home
// folder; a test saves a State, adds credentials, machines and registry entries, and then calls
// list(), which runs the real command handler. That order matters, as the reply merges all these
// sources. The constant below puts the keychain in memory before any test starts.
const bool kMemoryStore = (use_memory_keychain(), true);

TEST(ImageVersion, ComparesPieceByPieceOnTheirDigits) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // The first differing piece decides: in "2027.x.1" 2027 beats 2026 before x is looked at, and 11
  // beats 10 whatever the 99 behind it. An empty version counts as zeros and so is older than a
  // real one.
  const Case cases[] = {
      {"2026.10.24", "2026.10.25", -1},
      {"2026.10.25", "2026.10.25", 0},
      {"2026.10.25rc", "2026.10.25", 0},  // letters after the digits count for nothing
      {"2026.10.25-beta", "2026.10.25", 0},
      {"2026.10", "2026.10.0", 0},  // a missing piece is 0
      {"2026.10.25.1", "2026.10.25", 1},
      {"2026.11", "2026.10.99", 1},
      {"2027.x.1", "2026.10.25", 1},
      {"99999999999.1", "0.1", 0},  // overflow reads as 0
      {"", "2026.10.25", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_image_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(EnumeratedProps, ReadsBothLineForms) {
  // Mixes the form "Name: key, value: v, timestamp: ..." with the form "key = 'v' @ time",
  // including values that contain the separators themselves.
  auto props = read_enumerated_props(
      "Name: /velto/status/vpn, value: up, timestamp: 1700000000000000000, flags: \r\n"
      "Name: /velto/status/hostname, value: a, value: b, timestamp: 1, timestamp: 2, flags: TRANSIENT\n"
      "  /velto/status/exit_ip                   = '203.0.113.9' @ 2026-01-01T00:00:00.000000000Z, TRANSIENT\n"
      "/velto/status/stage = 'it's quoted' @ 2026-01-01T00:00:00.000000000Z\n"
      "/velto/status/agent\tnothing here\n"
      "No value set!\n"
      "Name: /velto/status/last_error, value: old\n"
      "/velto/status/last_error = 'new' @ t\n");
  EXPECT_EQ(status_value(props, "vpn"), "up");
  // The value runs from the first ", value: " to the last ", timestamp: ", so separator text
  // inside it survives.
  EXPECT_EQ(status_value(props, "hostname"), "a, value: b, timestamp: 1");
  EXPECT_EQ(status_value(props, "exit_ip"), "203.0.113.9");
  // The quote inside the value does not end it; the one before " @ " does.
  EXPECT_EQ(status_value(props, "stage"), "it's quoted");
  EXPECT_EQ(status_value(props, "agent"), "");
  // The later line wins, even though the earlier one has the other form.
  EXPECT_EQ(status_value(props, "last_error"), "new");
  // A key that is absent reads as empty, just like agent above, whose line carries no value.
  EXPECT_EQ(status_value(props, "caps"), "");
  EXPECT_EQ(props.size(), 6u);

  // Both forms must give the same value, so callers need not know which one was printed. The first
  // input also lacks a line end.
  EXPECT_EQ(status_value(read_enumerated_props("Name: /velto/status/vpn, value: up, timestamp: 1, flags: "), "vpn"),
            status_value(read_enumerated_props("/velto/status/vpn  = 'up' @ t"), "vpn"));
}

TEST(HostPort, BracketsIpv6Hosts) {
  EXPECT_EQ(format_host_port("192.168.1.20", 8080), "192.168.1.20:8080");
  EXPECT_EQ(format_host_port("nas.local", 22), "nas.local:22");
  // A colon in the host calls for brackets; without them the port could not be told from the
  // address.
  EXPECT_EQ(format_host_port("fe80::1", 445), "[fe80::1]:445");
  EXPECT_EQ(format_host_port("::1", 0), "[::1]:0");
}

TEST(HostCommandNames, NormalisedOrTheDefault) {
  // These two names are the default, and the default is returned as an empty string once extra
  // blanks are gone.
  EXPECT_EQ(parse_host_command_names("  claude \t cc "), "");
  EXPECT_EQ(parse_host_command_names("cc2  ai"), "cc2 ai");
  EXPECT_EQ(parse_host_command_names("a b c d e f").error().full_text(), "命令名最多 5 个");
  // Refused: a leading dash or dot, a slash, non-ASCII letters, and 41 characters, one more than
  // the 40 accepted below.
  for (const std::string& bad : std::vector<std::string>{"-x", ".x", "a/b", "名字", std::string(41, 'a')})
    EXPECT_FALSE(parse_host_command_names(bad)) << bad;
  EXPECT_TRUE(parse_host_command_names(std::string(40, 'a')));
}

// The list against the CorvManage stand-in in a private store.
class VmList : public test::DataDirTest {
 protected:
  // A fatal failure here keeps the test body from running when the simulator's folder is not set.
  void SetUp() override {
    const char* sim = std::getenv("VELTO_SIM_DIR");
    ASSERT_TRUE(sim);
    tool_ = std::string(sim) + "/corvane/CorvManage";
  }

  // Wraps each argument in single quotes for the shell, so an argument must not contain one
  // itself.
  void corv(const std::vector<std::string>& args) {
    std::string line = "'" + tool_ + "'";
    for (const auto& a : args) line += " '" + a + "'";
    ASSERT_EQ(std::system((line + " >/dev/null").c_str()), 0) << line;
  }

  json list() {
    json none = json::object();
    auto reply = block_on(list_vms_command(app_, CommandArgs("list_vms", {}, none)));
    EXPECT_TRUE(reply) << reply.error().full_text();
    return reply.value_or(json());
  }

  // Backdates the notice by age, so a test can have an old one without waiting. A second call for
  // the same VM overwrites the first.
  void note_outage(const std::string& id, Duration age) {
    std::lock_guard lk(app_.state.unstable.mu);
    app_.state.unstable.by_vm[id].notice =
        UnstableNotice{.at = project_now() - age, .reason = "gw_timeout", .seg = "exit", .count = 3, .mins = 2};
  }

  // Members are initialised in this order: home_ needs the path of corvane_, and app_ needs host_.
  test::TempDir corvane_;
  test::ScopedEnv home_{"SIM_CORVANE_HOME", corvane_.path().string()};
  std::string tool_;
  // Runs before SetUp, so the variable may still be unset; building a string from a null pointer
  // is undefined, hence the test.
  test::ScopedEnv tool_env_{
      "VELTO_TEST_CORVMANAGE",
      std::getenv("VELTO_SIM_DIR") ? std::string(std::getenv("VELTO_SIM_DIR")) + "/corvane/CorvManage" : std::string()};
  platform::HeadlessHost host_{[](std::string_view, const json&) {}};
  App app_{host_};
};

TEST_F(VmList, RunningStoppedAndMissingMachines) {
  State state;
  state.email = "u@x";
  // Names no VM of the list, to show the reply falling back to the first one.
  state.selected = "deleted1";
  state.image_version = "2026.10.20";
  VmEntry up{.id = "0000000a", .name = "up", .machine = "VELTO-0000000a"};
  up.exit_country = "us";
  up.exit_ip = "203.0.113.1";
  up.ssh_port = 2222;
  up.image_version = "2026.10.25";
  up.route_pref = "airport";
  // The unknown name must vanish from the reply while the other two keep their order.
  up.core_routes = {"reality", "bogus", "airport"};
  up.share_dir = (dir_.path() / "elsewhere").string();
  // One service for each status: s1 gets no registry entry and waits, s2 is registered as "ok"
  // further down, s3 is disabled. The first also has an IPv6 host.
  up.lan = {{.id = "s1", .name = "nas", .host = "fe80::2", .port = 445, .vm_port = 4450, .enabled = true},
            {.id = "s2", .name = "web", .host = "10.0.0.5", .port = 80, .vm_port = 8080, .enabled = true},
            {.id = "s3", .name = "off", .host = "10.0.0.6", .port = 81, .vm_port = 8081, .enabled = false}};
  VmEntry off{.id = "0000000b", .name = "off", .machine = "VELTO-0000000b"};
  // "auto" is a preference, not a route: it is dropped from the routes and gives an empty
  // route_pin.
  off.core_routes = {"reality", "exit-relay", "auto"};
  off.route_pref = "auto";
  off.ssh_port = 2223;
  off.image_version = "2026.10.24";
  off.hostx.enabled = false;
  VmEntry gone{.id = "0000000c", .name = "gone", .machine = "VELTO-0000000c", .device_id = "dev-c"};
  state.vms = {up, off, gone};
  ASSERT_TRUE(save_state(state));
  ASSERT_TRUE(cred_set(credential_entry("u@x", "0000000a"), "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b"));
  ASSERT_TRUE(cred_set(credential_entry("u@x", "0000000b"), "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6c"));

  // Machines exist for the first two VMs; the third gets none and must be listed as missing.
  corv({"_sim", "addvm", "VELTO-0000000a", "--running"});
  corv({"_sim", "addvm", "VELTO-0000000b"});
  // Stands for what the guest reports. The exit address and image version differ on purpose from
  // the saved ones, so the reply shows which source was used.
  for (auto [key, value] : {std::pair{"vpn", "up"},
                            {"exit_ip", "198.51.100.7"},
                            {"last_error", "gateway_unreachable"},
                            {"hostname", "vm-a"},
                            {"image_version", "2026.10.26+b7"}})
    corv({"guestproperty", "set", "VELTO-0000000a", "/velto/status/" + std::string(key), value});
  (*lock_lan_status())[lan_status_key("0000000a", "s2")] = LanState{"ok", {}};
  {
    // The inner scope releases the lock before list() reads the same registry.
    std::lock_guard lk(app_.state.stale_airport.mu);
    app_.state.stale_airport.vms.insert("0000000a");
  }
  // The 899/900-second edge is shown_notice's own test; the list's calls may take
  // seconds on a loaded machine, so the ages here keep well clear of it.
  note_outage("0000000a", 60s);

  auto reply = list();
  EXPECT_EQ(reply["selected"], "0000000a");
  EXPECT_EQ(reply["running"], 1);
  EXPECT_EQ(reply["max_running"], 3);
  EXPECT_EQ(reply["corvane_found"], true);
  EXPECT_EQ(reply["image_version"], "2026.10.20");
  // Checks names and order of the reply's keys; for template_ready this is the sole check.
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"vms", "selected", "running", "max_running", "corvane_found",
                                            "template_ready", "image_version"}));

  const json& a = reply["vms"][0];
  EXPECT_EQ(a["state"], "running");
  EXPECT_EQ(a["vpn"], "up");
  // The live address comes from the guest property, while assigned_ip keeps the saved one.
  EXPECT_EQ(a["exit_ip"], "198.51.100.7");
  EXPECT_EQ(a["assigned_ip"], "203.0.113.1");
  EXPECT_EQ(a["last_error"], "gateway_unreachable");
  EXPECT_FALSE(a["last_error_text"].get<std::string>().empty());
  EXPECT_EQ(a["hostname"], "vm-a");
  EXPECT_EQ(a["share_custom"], true);
  // The build suffix "+b7" is cut off.
  EXPECT_EQ(a["image_version"], "2026.10.26");
  EXPECT_EQ(a["ssh_pass"], derive_vm_password("0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b"));
  // Only the key the link pinned is accepted.
  EXPECT_EQ(a["ssh_cmd"], "ssh -p 2222 -o UserKnownHostsFile='" + link_known_hosts_path().string() +
                              "' -o StrictHostKeyChecking=yes -o LogLevel=ERROR vmuser@127.0.0.1");
  EXPECT_EQ(
      a["lan"].dump(),
      R"([{"id":"s1","name":"nas","target":"[fe80::2]:445","vm_port":4450,"enabled":true,"status":"waiting",)"
      R"("why":"等虚拟机启动、连上它的 ssh","why_i18n":{"text":"等虚拟机启动、连上它的 ssh","key":"be.lan.waiting","args":{}}},)"
      R"({"id":"s2","name":"web","target":"10.0.0.5:80","vm_port":8080,"enabled":true,"status":"ok","why":"",)"
      R"("why_i18n":{"text":""}},)"
      R"({"id":"s3","name":"off","target":"10.0.0.6:81","vm_port":8081,"enabled":false,"status":"off","why":"",)"
      R"("why_i18n":{"text":""}}])");
  // With no command names saved, cmd stays empty while cli lists the default names in use.
  EXPECT_EQ(a["hostx"].dump(),
            R"({"enabled":true,"dir":"","cmd":"","cli":["claude","cc"],"status":"waiting","why":"正在连接虚拟机",)"
            R"("why_i18n":{"text":"正在连接虚拟机","key":"be.hx.connecting","args":{}},)"
            R"("port":0,"mount":"","active":0})");
  EXPECT_EQ(a["routes"], json::array({"reality", "airport"}));
  EXPECT_EQ(a["route"], "");
  EXPECT_EQ(a["route_pin"], "airport");
  // The guest reported no route, so its health is unknown, which is null and not false.
  EXPECT_TRUE(a["route_ok"].is_null());
  EXPECT_EQ(a["unstable"].dump(), R"({"reason":"gw_timeout","count":3,"mins":2,"seg":"exit"})");
  EXPECT_EQ(a["airport_gone"], true);

  const json& b = reply["vms"][1];
  EXPECT_EQ(b["state"], "poweroff");
  EXPECT_EQ(b["vpn"], "");
  EXPECT_EQ(b["routes"], json::array({"reality", "exit-relay"}));
  EXPECT_EQ(b["route_pin"], "");
  EXPECT_EQ(b["ssh_cmd"], "");  // image one day too old
  EXPECT_EQ(b["hostx"]["status"], "off");
  EXPECT_TRUE(b["unstable"].is_null());

  const json& c = reply["vms"][2];
  EXPECT_EQ(c["state"], "missing");
  EXPECT_EQ(c["device_id"], "dev-c");
  EXPECT_EQ(c["routes"], json::array());

  // Listing also writes the version reported by the guest back to the saved state, where it
  // replaces 2026.10.25.
  EXPECT_EQ(find_vm(load_state().vms, "0000000a")->image_version, "2026.10.26");
  EXPECT_EQ(load_state().selected, "deleted1");  // the list corrects only its reply

  // Replaces the 60-second-old notice with one just past the 900-second limit, which must no
  // longer show.
  note_outage("0000000a", 901s);
  EXPECT_TRUE(list()["vms"][0]["unstable"].is_null());
}

TEST_F(VmList, WithoutTheHypervisorEveryVmIsMissing) {
  // Overrides the fixture's path with a file that does not exist.
  test::ScopedEnv no_tool("VELTO_TEST_CORVMANAGE", (dir_.path() / "none").string());
  State state;
  state.selected = "deleted1";
  VmEntry vm{.id = "0000000a", .name = "a", .machine = "VELTO-0000000a", .device_id = "dev-a"};
  vm.share_dir = "/elsewhere";
  vm.ssh_port = 2222;
  vm.image_version = "2026.10.25";
  state.vms = {vm};
  ASSERT_TRUE(save_state(state));
  auto reply = list();
  EXPECT_EQ(reply["corvane_found"], false);
  // Without the hypervisor the stale selection is passed through, unlike the fallback to the first
  // VM in the test above.
  EXPECT_EQ(reply["selected"], "deleted1");
  EXPECT_EQ(reply["vms"][0]["state"], "missing");
  EXPECT_EQ(reply["vms"][0]["device_id"], "dev-a");
  // The saved folder is left out of the reply, whereas the device id is kept.
  EXPECT_EQ(reply["vms"][0]["share_dir"], "");
  EXPECT_EQ(reply["vms"][0]["hostx"]["cli"], json::array());
}

}  // namespace
