// The link keys and texts, and the choice of the login shell.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "hostlink/hostexec/exec.hpp"
#include "hostlink/hostexec/link_key.hpp"
#include "test_support.hpp"
#include "util/state.hpp"

using namespace velto;
using velto::test::ScopedEnv;
using velto::test::TempDir;

namespace {

TEST(LinkKey, IdentityAndHostKeyTextsReadBackAsTheSameKey) {
  auto key = generate_link_key();
  ASSERT_TRUE(key);
  auto other = generate_link_key();
  ASSERT_TRUE(other);

  auto identity = link_identity_text(*key);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->view().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
  ssh_key back = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_base64(std::string(identity->view()).c_str(), nullptr, nullptr, nullptr, &back),
            SSH_OK);
  EXPECT_EQ(ssh_key_cmp(back, key->get(), SSH_KEY_CMP_PRIVATE), 0);
  ssh_key_free(back);

  auto line = link_host_key_text(*key);
  ASSERT_TRUE(line);
  ASSERT_TRUE(line->starts_with("ssh-ed25519 "));
  ssh_key pub = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_base64(line->substr(12).c_str(), SSH_KEYTYPE_ED25519, &pub), SSH_OK);
  auto own_pub = link_public_key(*key);
  ASSERT_TRUE(own_pub);
  EXPECT_EQ(ssh_key_cmp(pub, own_pub->get(), SSH_KEY_CMP_PUBLIC), 0);
  EXPECT_NE(ssh_key_cmp(pub, other->get(), SSH_KEY_CMP_PUBLIC), 0);
  ssh_key_free(pub);
}

TEST(LinkKey, ClientConfigurationCarriesPortAndFolder) {
  const std::string c = link_ssh_config(22024);
  EXPECT_TRUE(
      c.starts_with("# VELTO 本机执行（客户端生成，关闭时删除）\nHost host-script\n  RemoteCommand velto-script\n"));
  EXPECT_NE(c.find("\n  Port 22024\n"), std::string::npos);
  EXPECT_NE(c.find("\nIdentityFile ~/.velto/host/identity\n"), std::string::npos);
  EXPECT_NE(c.find("\nSendEnv VELTO_HOST_CWD\n"), std::string::npos);
  EXPECT_NE(c.find("\n  ControlPath ~/.velto/host/mux-%C\n"), std::string::npos);
  EXPECT_TRUE(c.ends_with("  ControlPersist 600\n"));
  EXPECT_NE(link_ssh_config(1, "/tmp/kit").find("UserKnownHostsFile /tmp/kit/known_hosts"), std::string::npos);
}

TEST(LoginShell, OnlyAnAbsolutePathToAnExistingFileCounts) {
  TempDir dir;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/bin/sh", "/bin/sh"},         {std::nullopt, "/bin/zsh"},        {"", "/bin/zsh"}, {"bin/sh", "/bin/zsh"},
      {"/no/such/shell", "/bin/zsh"}, {dir.path().string(), "/bin/zsh"},  // a folder is no shell
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("SHELL", value);
    EXPECT_EQ(login_shell(), want) << value.value_or("(unset)");
  }
}

TEST(LoginShell, TheProcessRunsInItsFolderOrAtHome) {
  TempDir dir;
  ScopedEnv home("HOME", "/home-of-test");
  auto spec = host_exec_env("/bin/sh", dir.path().string());
  EXPECT_EQ(spec.cwd, dir.path().string());
  EXPECT_TRUE(spec.own_process_group);
  EXPECT_EQ(host_exec_env("/bin/sh", (dir / "gone").string()).cwd, "/home-of-test");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(host_exec_env("/bin/sh", "/nope").cwd, ".");
}

}  // namespace

class VmLogNames : public velto::test::DataDirTest {};

TEST_F(VmLogNames, ALinksLinesCarryTheVmsNameAsItIsWhenWritten) {
  State s;
  VmEntry vm;
  vm.id = "0a1b2c3d";
  vm.name = "开发机";
  s.vms = {vm};
  ASSERT_TRUE(save_state(s));
  const VmLogName name = VmLogName::of_vm("0a1b2c3d", "开发机");
  EXPECT_EQ(name.text(), "开发机");
  ASSERT_TRUE(update_state([](State& st) { st.vms[0].name = "测试机"; }));
  EXPECT_EQ(name.text(), "测试机");
  // Once the VM is gone, its last known name.
  ASSERT_TRUE(save_state(State{}));
  EXPECT_EQ(name.text(), "开发机");
  // A name given as it is stays so.
  EXPECT_EQ(VmLogName("单元").text(), "单元");
}
