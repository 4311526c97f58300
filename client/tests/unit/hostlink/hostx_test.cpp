// The host link's pieces that need no VM: shell quoting (checked by a real shell),
// mount names, the set-up script's report, vms.txt, the instruction block, the
// set-up and teardown scripts run by bash in a scratch home, the removal of the
// shared folder's download leftovers next to links, the VM host-key pins with their
// known_hosts file, and the VM login key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "hostlink/hostx/host_keys.hpp"
#include "hostlink/hostx/link.hpp"
#include "hostlink/hostx/scripts.hpp"
#include "hostlink/hostx/status.hpp"
#include "hostlink/hostx/vm_key.hpp"
#include "platform/host_tools.hpp"
#include "test_support.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

using namespace velto;
using velto::test::DataDirTest;
using velto::test::TempDir;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs `script` with bash, HOME set to `home`; (exit status, output).
std::pair<int, std::string> bash(const std::string& script, const fs::path& home) {
  ProcessSpec spec;
  spec.program = "bash";
  spec.args = {"-s"};
  spec.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  spec.input = script;
  auto r = block_on(run_process(std::move(spec)));
  if (!r) return {-1, r.error().full_text()};
  return {r->status.code, r->out + r->err};
}

// The key pinned after the call, or the error's text.
std::string pin(const std::string& id, const std::string& key) {
  auto r = pin_vm_host_key(id, key);
  return r ? *r : r.error().full_text();
}

fs::path pieces() { return fs::path(std::getenv("VELTO_SOURCE_DIR")) / "client" / "scripts" / "hostx"; }

}  // namespace

TEST(ShellQuote, AShellGivesBackEveryText) {
  for (std::string text : {"", "plain", "it's", "''", "a b\tc\nd", "$HOME `id` $(id) \\n \" ;|&", "目录 'x'"}) {
    auto [code, out] = bash("printf '%s' " + shell_quote(text), "/tmp");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, text);
  }
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(MountName, LastComponentMadeSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "project"},
      {"", "project"},
      {"/srv/proj", "proj"},
      {"/srv/proj/", "proj"},
      {"/x/it's", "it_s"},
      {"/x/a\tb", "a_b"},
      {"/x/a\x7f"
       "b",
       "a_b"},
      {"/x/a\xc2\x85z", "a_z"},
      {"/x/项目 一", "项目 一"},
      {"/x/..", "project"},
      {"rel", "rel"},
  };
  for (const auto& [folder, name] : cases) EXPECT_EQ(link_mount_name(folder), name) << folder;
}

TEST(SetupOutput, MountLinesAreRead) {
  struct Case {
    std::string output, mount;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"READY\n", "", std::nullopt},
      {"MOUNT= /home/vmuser/Host/p \r\nREADY\n", "/home/vmuser/Host/p", std::nullopt},
      {"MOUNT=/a\nMOUNT=/b\n", "/a", std::nullopt},
      {"MOUNT_FAIL=no sshfs\r\nMOUNT_FAIL=second\nREADY\n", "", "no sshfs"},
      {"MOUNT_FAIL=\n", "", ""},
      {"MOUNT_FAIL\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = read_setup_output(c.output);
    EXPECT_EQ(out.mount, c.mount) << c.output;
    EXPECT_EQ(out.mount_failure, c.failure) << c.output;
  }
}

TEST(VmsTxt, OneLinePerVmWithControlsAsBlanks) {
  EXPECT_EQ(vms_txt_text({}), "");
  EXPECT_EQ(vms_txt_text({{"dev box", 2222, "ok"},
                          {"a\tb\nc\xc2\x9f"
                           "d",
                           0, "waiting"}}),
            "dev box\t2222\tok\na b c d\t0\twaiting\n");
}

TEST_F(DataDirTest, VmsTxtListsVmsWithHostExecOnAndAnEntry) {
  State st;
  for (auto [id, on] : {std::pair{"000000a1", true}, {"000000a2", false}, {"000000a3", true}, {"000000a4", true}}) {
    VmEntry vm;
    vm.id = id;
    vm.name = std::string("vm ") + id;
    vm.ssh_port = 2000;
    vm.hostx.enabled = on;
    st.vms.push_back(vm);
  }
  ASSERT_TRUE(save_state(st));
  set_hostx_not_ready("000000a3", "error", PageText("坏了"));
  set_hostx_not_ready("000000a2", "waiting", PageText("虚拟机没在运行"));
  set_hostx_ready("000000a1", 22023, "/m", nullptr);
  const auto file = hostx_dir() / "vms.txt";
  EXPECT_EQ(slurp(file), "vm 000000a1\t2000\tok\nvm 000000a3\t2000\terror\n");
  // Unchanged text: the file is left alone.
  struct stat before{}, after{};
  ::stat(file.c_str(), &before);
  ::usleep(20'000);
  write_vms_txt();
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  for (auto id : {"000000a1", "000000a2", "000000a3"}) remove_hostx_status(id);
  write_vms_txt();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(slurp(file), "");
}

TEST(InstructionBlock, MarkersFolderAndNote) {
  const std::string plain = hostx_instruction_block("/Users/u/proj", "");
  const std::string mounted = hostx_instruction_block("/Users/u/proj", link_mount_note("proj"));
  EXPECT_TRUE(plain.starts_with("<!-- velto-hostx:start -->\n## VELTO host execution"));
  EXPECT_TRUE(plain.ends_with("when done.\n<!-- velto-hostx:end -->\n"));
  EXPECT_NE(plain.find("otherwise `/Users/u/proj`."), std::string::npos);
  EXPECT_NE(plain.find("look like `/Users/u/proj/...`"), std::string::npos);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 13);
  EXPECT_EQ(mounted.size(), plain.size() + link_mount_note("proj").size());
  EXPECT_NE(mounted.find("afterwards.\n- The host working directory is also mounted in this VM at `~/Host/proj`"),
            std::string::npos);
}

// The set-up and teardown scripts on a scratch home: the link files with their
// modes, the marked lines kept once, other text kept, and a teardown that leaves
// nothing of the link and succeeds twice.
TEST(LinkScripts, SetUpThenTearDownInAScratchHome) {
  TempDir home;
  put(home / ".ssh/authorized_keys", "ssh-ed25519 AAAAmine me\nssh-ed25519 AAAAold velto-host\n");
  put(home / ".claude/CLAUDE.md",
      "top\n<!-- velto-hostx:start -->\nold 1\n<!-- velto-hostx:end -->\nmiddle\n<!-- velto-hostx:start -->\nold "
      "2\n<!-- velto-hostx:end -->\n");
  SetupScriptValues v;
  v.ssh_config = link_ssh_config(22024);
  v.identity = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
  v.known_hosts = "[127.0.0.1]:22024 ssh-ed25519 AAAAhost\n";
  v.cli_names = "claude / cc";
  v.login_key_line = "ssh-ed25519 AAAAnew velto-host";
  v.doc_plain = hostx_instruction_block("/Users/u/it's", "");
  v.doc_mounted = hostx_instruction_block("/Users/u/it's", link_mount_note("it_s"));
  auto script = build_setup_script(pieces(), v);
  ASSERT_TRUE(script) << script.error().full_text();
  for (int run = 0; run < 2; ++run) {
    auto [code, out] = bash(*script, home.path());
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("READY"), std::string::npos);
    EXPECT_EQ(out.find("MOUNT"), std::string::npos);
  }
  const fs::path d = home / ".velto/host";
  EXPECT_EQ(slurp(d / "config"), v.ssh_config);
  EXPECT_EQ(slurp(d / "identity"), v.identity);
  EXPECT_EQ(slurp(d / "known_hosts"), v.known_hosts);
  EXPECT_EQ(slurp(d / "command"), "claude");
  EXPECT_EQ(slurp(d / "host-clip-cmd"), platform::host_clip_command());
  EXPECT_EQ(slurp(d / "host-img-cmd"), platform::host_image_command());
  auto mode = [](const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(d), 0700u);
  EXPECT_EQ(mode(d / "identity"), 0600u);
  EXPECT_EQ(mode(d / "config"), 0600u);
  EXPECT_EQ(mode(home / ".local/bin/hostx"), 0755u);
  EXPECT_EQ(mode(d / "clip/xsel"), 0755u);
  EXPECT_EQ(slurp(home / ".ssh/authorized_keys"), "ssh-ed25519 AAAAmine me\nssh-ed25519 AAAAnew velto-host\n");
  const std::string bashrc = slurp(home / ".bashrc");
  EXPECT_EQ(std::count(bashrc.begin(), bashrc.end(), '\n'), 1);
  EXPECT_TRUE(bashrc.ends_with("# velto-hostx-path\n"));
  EXPECT_EQ(slurp(home / ".ssh/config"), "Include ~/.velto/host/config\n");
  EXPECT_EQ(slurp(home / ".claude/CLAUDE.md"), "top\nmiddle\n\n" + v.doc_plain);
  EXPECT_EQ(slurp(home / ".codex/AGENTS.md"), "\n" + v.doc_plain);

  // hostx without the configuration, and with it (through a stand-in ssh that echoes).
  put(home / "bin/ssh", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
  fs::permissions(home / "bin/ssh", fs::perms::owner_all);
  auto [hcode, hout] = bash("PATH=\"$HOME/bin:$PATH\" \"$HOME/.local/bin/hostx\" ls -la", home.path());
  EXPECT_EQ(hcode, 0);
  EXPECT_EQ(hout, "-F|" + (home / ".velto/host/config").string() + "|host|ls -la|");

  auto teardown = link_script_piece(pieces(), "teardown.sh");
  ASSERT_TRUE(teardown);
  for (int run = 0; run < 2; ++run) {
    auto [code, out] = bash(*teardown, home.path());
    EXPECT_EQ(code, 0) << out;
  }
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(home / ".local/bin/hostx"));
  EXPECT_EQ(slurp(home / ".ssh/authorized_keys"), "ssh-ed25519 AAAAmine me\n");
  EXPECT_EQ(slurp(home / ".bashrc"), "");
  EXPECT_EQ(slurp(home / ".ssh/config"), "");
  EXPECT_EQ(slurp(home / ".claude/CLAUDE.md"), "top\nmiddle\n\n");
  auto [ncode, nout] = bash("\"$HOME/bin/ssh\" x >/dev/null; sh " + (pieces() / "hostx").string(), home.path());
  EXPECT_EQ(ncode, 255);
  EXPECT_NE(nout.find("hostx：本机执行没有开启"), std::string::npos);
}

// The session of a terminal the client opened (to sign in, say), on a scratch home
// with stand-ins for ssh, sshfs and the assistant: the tips name this machine's paste
// keys, and only once the assistant has ended does the session say whether it is
// signed in; one that ended without a sign-in fails, so the terminal shows a failure.
TEST(LinkScripts, ATerminalSessionSaysHowTheSignInEnded) {
  TempDir home;
  SetupScriptValues v;
  v.ssh_config = link_ssh_config(22024);
  v.identity = "key\n";
  v.known_hosts = "[127.0.0.1]:22024 ssh-ed25519 AAAAhost\n";
  v.cli_names = "claude / cc";
  v.doc_plain = "PLAIN\n";
  v.doc_mounted = "MOUNTED\n";
  auto setup = build_setup_script(pieces(), v);
  ASSERT_TRUE(setup) << setup.error().full_text();
  ASSERT_EQ(bash(*setup, home.path()).first, 0);
  put(home / "bin/ssh", "#!/bin/sh\nexit 0\n");
  put(home / "bin/sshfs", "#!/bin/sh\nexit 1\n");
  fs::permissions(home / "bin/ssh", fs::perms::owner_all);
  fs::permissions(home / "bin/sshfs", fs::perms::owner_all);
  const std::string session =
      "cd \"$HOME\"; PATH=\"$HOME/bin:$PATH\"; enc() { printf 'x%s' \"$(printf '%s' \"$1\" | base64 -w0)\"; }\n"
      "bash .velto/host/claude-session \"$(enc \"$HOME\")\" \"$(enc \"$HOME\")\" \"$(enc --velto-terminal)\" 2>&1\n";

  auto [tcode, tips] = bash(
      session.substr(0, session.find("bash ")) + "bash .velto/host/claude-session x x \"$(enc --velto-tips)\" 2>&1\n",
      home.path());
  EXPECT_EQ(tcode, 0) << tips;
  EXPECT_NE(tips.find("粘贴：文字按 Ctrl+Shift+V，图片按 Ctrl+V"), std::string::npos) << tips;
  EXPECT_EQ(tips.find("⌘"), std::string::npos) << tips;

  struct Case {
    const char* name;
    const char* assistant;  // the stand-in's shell commands
    const char* prints;     // what it prints
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"signs in",
       "echo 'Login successful.'; printf '{\"oauthAccount\": {\"emailAddress\": \"u@vm\"}}' > \"$HOME/.claude.json\"",
       "Login successful.", 0, "VELTO：Claude 已登录，可以回到 VELTO 客户端了。"},
      {"gives up", "echo 'Login cancelled.'; exit 3", "Login cancelled.", 3,
       "VELTO：Claude 还没有登录（Claude 退出码 3）"},
      {"ends without one", "echo 'Bye.'", "Bye.", 1, "VELTO：Claude 还没有登录（Claude 退出码 0）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home / ".claude.json");
    put(home / ".local/bin/claude", std::string("#!/bin/sh\n") + c.assistant + "\n");
    fs::permissions(home / ".local/bin/claude", fs::perms::owner_all);
    auto [code, out] = bash(session, home.path());
    EXPECT_EQ(code, c.code) << out;
    const auto said = out.find(c.says);
    ASSERT_NE(said, std::string::npos) << out;
    const auto own = out.find(c.prints);
    ASSERT_NE(own, std::string::npos) << out;
    EXPECT_LT(own, said) << out;
  }
}

TEST(LinkScripts, AFailedMountLeavesNoFolderBehind) {
  TempDir home;
  put(home / "bin/sshfs", "#!/bin/sh\necho 'read: Connection reset by peer' >&2\necho second >&2\nexit 1\n");
  fs::permissions(home / "bin/sshfs", fs::perms::owner_all);
  SetupScriptValues v;
  v.ssh_config = link_ssh_config(22022);
  v.doc_plain = "PLAIN\n";
  v.doc_mounted = "MOUNTED\n";
  v.mount = true;
  v.host_folder = "/Users/u/proj";
  v.mount_name = "proj";
  auto script = build_setup_script(pieces(), v);
  ASSERT_TRUE(script);
  auto [code, out] = bash("PATH=\"$HOME/bin:$PATH\"\n" + *script, home.path());
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(read_setup_output(out).mount_failure, "read: Connection reset by peer second ");
  EXPECT_FALSE(fs::exists(home / "Host/proj"));
  EXPECT_FALSE(fs::exists(home / ".velto/host/mount"));
  EXPECT_EQ(slurp(home / ".claude/CLAUDE.md"), "\nPLAIN\n");
}

// The user's SSH configuration reads the link's first, whatever it held before: the
// include goes on top once however often the set-up's piece runs, the user's lines
// stay, a configuration that is a symbolic link stays one, and the teardown gives back
// exactly what the user had.
TEST(LinkScripts, TheUserSshConfigIncludesTheLinkConfigOnTop) {
  const std::string include = "Include ~/.velto/host/config\n";
  const std::string mine = "Host *\n  User me\n\nHost box\n  HostName 10.0.0.9\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the user's configuration; none: no file
    bool linked;                        // the configuration is a link into a dotfiles folder
    std::string after_setup;
    std::string after_teardown;
  };
  const Case cases[] = {
      {"no configuration", std::nullopt, false, include, ""},
      {"an empty one", "", false, include, ""},
      {"the user's own lines", mine, false, include + mine, mine},
      {"no line feed at its end", "Host box", false, include + "Host box", "Host box"},
      {"a link to the dotfiles", mine, true, include + mine, mine},
      {"the include moved by the user", mine + include, false, mine + include, mine},
  };
  auto script = link_script_piece(pieces(), "ssh-include.sh");
  ASSERT_TRUE(script);
  auto teardown = link_script_piece(pieces(), "teardown.sh");
  ASSERT_TRUE(teardown);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path config = home / ".ssh/config";
    const fs::path target = c.linked ? home / "dotfiles/ssh_config" : config;
    if (c.before) put(target, *c.before);
    if (c.linked) {
      fs::create_directories(config.parent_path());
      fs::create_symlink(target, config);
    }
    for (int run = 0; run < 2; ++run) {
      auto [code, out] = bash(*script, home.path());
      ASSERT_EQ(code, 0) << out;
    }
    EXPECT_EQ(slurp(target), c.after_setup);
    EXPECT_EQ(fs::is_symlink(config), c.linked);
    struct stat st{};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);  // OpenSSH refuses a configuration others may write
    auto [code, out] = bash(*teardown, home.path());
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(slurp(target), c.after_teardown);
    EXPECT_EQ(fs::is_symlink(config), c.linked);
  }
}

TEST(RemoveTree, NeverFollowsALink) {
  TempDir root;
  put(root / "outside/keep.txt", "keep");
  put(root / "share/.velto-dl/a/b.txt", "x");
  fs::create_directory_symlink(root / "outside", root / "share/.velto-dl/link");
  fs::create_directory_symlink(root / "outside", root / "share/.velto-dl/a/link2");
  ASSERT_TRUE(remove_tree_nofollow((root / "share").string(), ".velto-dl"));
  EXPECT_FALSE(fs::exists(root / "share/.velto-dl"));
  EXPECT_EQ(slurp(root / "outside/keep.txt"), "keep");
  // The folder itself being a link: the link goes, its target stays.
  fs::create_directory_symlink(root / "outside", root / "share/.velto-dl");
  ASSERT_TRUE(remove_tree_nofollow((root / "share").string(), ".velto-dl"));
  EXPECT_FALSE(fs::is_symlink(root / "share/.velto-dl"));
  EXPECT_EQ(slurp(root / "outside/keep.txt"), "keep");
  EXPECT_TRUE(remove_tree_nofollow((root / "share").string(), ".velto-dl"));  // nothing there
}

TEST_F(DataDirTest, HostKeyPinsAndKnownHosts) {
  State st;
  for (auto [id, port] : {std::pair{"000000b1", 2201}, {"000000b2", 0}, {"000000b3", 2203}}) {
    VmEntry vm;
    vm.id = id;
    vm.ssh_port = std::uint16_t(port);
    st.vms.push_back(vm);
  }
  ASSERT_TRUE(save_state(st));
  EXPECT_EQ(pinned_vm_host_key("000000b1"), std::nullopt);
  EXPECT_EQ(pin("000000b1", "ssh-ed25519 AAAA1"), "ssh-ed25519 AAAA1");
  EXPECT_EQ(pin("000000b1", "ssh-ed25519 OTHER"), "ssh-ed25519 AAAA1");  // the first pin holds
  EXPECT_EQ(pin("000000b2", "ssh-ed25519 AAAA2"), "ssh-ed25519 AAAA2");
  EXPECT_EQ(pin("000000b3", "ecdsa-sha2-nistp256 AAAA3"), "ecdsa-sha2-nistp256 AAAA3");
  EXPECT_EQ(slurp(link_known_hosts_path()),
            "[127.0.0.1]:2201 ssh-ed25519 AAAA1\n[127.0.0.1]:2203 ecdsa-sha2-nistp256 AAAA3\n");
  forget_vm_host_key("000000b1");
  EXPECT_EQ(pinned_vm_host_key("000000b1"), std::nullopt);
  EXPECT_EQ(slurp(link_known_hosts_path()), "[127.0.0.1]:2203 ecdsa-sha2-nistp256 AAAA3\n");
  // A file that does not read is set aside: nothing counts as pinned, the next key is.
  put(host_keys_path(), "{\"000000b3\": 5}");
  EXPECT_EQ(pinned_vm_host_key("000000b3"), std::nullopt);
  EXPECT_EQ(pin("000000b3", "ssh-ed25519 NEW"), "ssh-ed25519 NEW");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(hostx_dir()))
    aside += e.path().filename().string().starts_with("host_keys.json.bad-");
  EXPECT_EQ(aside, 1);
}

TEST_F(DataDirTest, VmLoginKeyIsMadeOnceAndRemadeWhenBroken) {
  auto line = ensure_link_key();
  ASSERT_TRUE(line) << line.error().full_text();
  EXPECT_TRUE(line->starts_with("ssh-ed25519 ") && line->ends_with(" velto-host"));
  EXPECT_EQ(slurp(hostx_dir() / "vm_key.pub"), *line + "\n");
  struct stat st{};
  ::stat((hostx_dir() / "vm_key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(slurp(hostx_dir() / "vm_key").starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_EQ(ensure_link_key().value_or(""), *line);
  // ssh-keygen agrees that the two files are one pair.
  ProcessSpec keygen;
  keygen.program = "ssh-keygen";
  keygen.args = {"-y", "-f", (hostx_dir() / "vm_key").string()};
  auto derived = block_on(run_process(std::move(keygen)));
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->out.substr(0, 80), line->substr(0, 80));
  put(hostx_dir() / "vm_key.pub", "garbage\n");
  auto fresh = ensure_link_key();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *line);
}
