// Stopping, resetting and deleting VMs, in the parts a test can reach without a
// hypervisor: the guard every long VM operation takes, the end of a VM's viewer
// sessions, and what the forced clean-up of a delete may remove.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app_state.hpp"
#include "desktop/fusion.hpp"
#include "platform/headless.hpp"
#include "platform/keychain.hpp"
#include "shell/commands.hpp"
#include "test_support.hpp"
#include "vm/corvane/teardown.hpp"

using namespace velto;

namespace {

const bool kMemoryStore = (use_memory_keychain(), true);

class GuardedCommands : public test::DataDirTest {
 protected:
  // Runs the command's handler as the dispatcher does, with the arguments every one
  // of them accepts.
  Result<json> run(std::string_view name) {
    const Command* row = find_command(name);
    EXPECT_TRUE(row) << name;
    if (!row) return fail("no such command");
    auto args = take_args(name, row->args, json{{"id", "0000abcd"}, {"allowCorvaneInstall", false}});
    EXPECT_TRUE(args) << name;
    if (!args) return fail(std::move(args.error()));
    return block_on(std::get<TaskHandler>(row->handler)(app_, *args));
  }
  bool cancel_flag() { return process_flags().cancel_requested.load(); }

  test::ScopedEnv no_tool_{"VELTO_TEST_CORVMANAGE", (dir_.path() / "no-tool").string()};
  platform::HeadlessHost host_{[](std::string_view, const json&) {}};
  App app_{host_};
};

// Each guarded command clears a cancel left from before once it holds the guard,
// and leaves it alone when another operation holds the guard.
TEST_F(GuardedCommands, ClearTheCancelFlagOnlyOnceTheyHoldTheGuard) {
  for (std::string_view name :
       {"start_vm", "reconnect_vm", "create_vm", "install_corvane", "stop_vm", "reset_vm", "delete_vm"}) {
    process_flags().cancel_requested.store(true);
    {
      auto held = app_.state.op_guard.try_take();
      ASSERT_TRUE(held);
      auto busy = run(name);
      ASSERT_FALSE(busy) << name;
      EXPECT_EQ(busy.error().page_text(), kOperationBusyText) << name;
      EXPECT_TRUE(cancel_flag()) << name;
    }
    auto ran = run(name);
    ASSERT_FALSE(ran) << name;  // no session, no hypervisor, no such VM
    EXPECT_NE(ran.error().page_text(), kOperationBusyText) << name;
    EXPECT_FALSE(cancel_flag()) << name;
    EXPECT_FALSE(app_.state.op_guard.busy()) << name << " keeps the guard";
  }
}

pid_t start_viewer() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST(FusionViewers, AVmsViewersAreSignalledAndItsSessionsRemoved) {
  pid_t first = start_viewer(), second = start_viewer(), other = start_viewer();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(other, 0);
  {
    auto sessions = lock_fusion_sessions();
    (*sessions)[{"0000abcd", "term"}] = std::uint32_t(first);
    (*sessions)[{"0000abcd", "files"}] = std::uint32_t(second);
    (*sessions)[{"0000abcd", "idle"}] = 0;
    (*sessions)[{"0000abce", "term"}] = std::uint32_t(other);
  }
  end_fusion_viewers("0000abcd");
  for (pid_t pid : {first, second}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }
  {
    auto sessions = lock_fusion_sessions();
    EXPECT_EQ(sessions->size(), 1u);
    EXPECT_EQ(fusion_keys_of_vm(sessions, "0000abce"), (std::vector<FusionKey>{{"0000abce", "term"}}));
    EXPECT_EQ(remove_fusion_session(sessions, {"0000abce", "term"}), std::uint32_t(other));
    EXPECT_EQ(remove_fusion_session(sessions, {"0000abce", "term"}), std::nullopt);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // another VM's viewer keeps running
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST(ForcedCleanup, DeletesOnlyTheMachinesOwnDisks) {
  const char* info =
      "name=\"VELTO-0000abcd\"\n"
      "CfgFile=\"/vms/VELTO-0000abcd/VELTO-0000abcd.corv\"\n"
      "storagecontrollername0=\"SATA\"\n"
      "\"SATA-0-0\"=\"/vms/VELTO-0000abcd/disk1.vdi\"\n"
      "\"SATA-ImageUUID-0-0\"=\"5e0c3a7e-0000-4000-8000-000000000000\"\n"
      "\"SATA-1-0\"=\"/data/disks/0000abcd-data.vdi\"\n"
      "\"SATA-2-0\"=\"/vms/VELTO-0000abcd/install.ISO\"\n"
      "\"SATA-3-0\"=\"/vms/VELTO-Template/disk1.vdi\"\n"
      "\"SATA-4-0\"=\"/home/u/mine.vdi\"\n"
      "\"SATA-5-0\"=\"emptydrive\"\n"
      "\"SATA-6-0\"=\"none\"\n"
      "\"SATA-7-0\"=\"/vms/VELTO-0000abcd/../VELTO-other/x.vdi\"\n"
      "\"SATA-8-0\"=\"/vms/VELTO-0000abcd/Snapshots/{a}.vdi\"\n";
  auto media = read_own_media(info, "/data/disks/0000abcd-data.vdi");
  EXPECT_EQ(media.settings_file, "/vms/VELTO-0000abcd/VELTO-0000abcd.corv");
  EXPECT_EQ(media.disks,
            (std::vector<std::filesystem::path>{"/vms/VELTO-0000abcd/disk1.vdi", "/data/disks/0000abcd-data.vdi",
                                                "/vms/VELTO-0000abcd/Snapshots/{a}.vdi"}));

  // A settings folder that is not ours gives only the data disk.
  auto foreign = read_own_media(
      "CfgFile=\"/home/u/VMs/mine/mine.corv\"\n\"SATA-0-0\"=\"/home/u/VMs/mine/disk.vdi\"\n"
      "\"SATA-1-0\"=\"/data/disks/0000abcd-data.vdi\"\n",
      "/data/disks/0000abcd-data.vdi");
  EXPECT_EQ(foreign.disks, (std::vector<std::filesystem::path>{"/data/disks/0000abcd-data.vdi"}));
  EXPECT_TRUE(read_own_media("", "").disks.empty());
}

}  // namespace
