// The rules a VM's preparation decides by: the host screen, the zoomed scale, the
// resource limits, the shared-folder names, the window geometry and its display
// readers.
#include "vm/corvane/prepare.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "test_support.hpp"

using namespace velto;

namespace {

TEST(HostScreen, ValidHalvedOrRefused) {
  struct Case {
    HostScreen measured;
    std::optional<HostScreen> usable;
  };
  // A measurement is taken as it is when width, height and scale are in range. Otherwise all three
  // are halved once and tried again: 1920x1080 at 4.5 becomes 960x540 at 2.25, too small, and
  // 10400x3000 at 4 becomes 5200x1500 at 2, still wider than the 5120 accepted above.
  const Case cases[] = {
      {{2880, 1800, 2}, HostScreen{2880, 1800, 2}},
      {{3024, 1890, 2.5f}, HostScreen{3024, 1890, 2.5f}},
      {{1024, 720, 1}, HostScreen{1024, 720, 1}},
      {{5120, 3200, 4}, HostScreen{5120, 3200, 4}},
      {{5760, 3600, 2}, HostScreen{2880, 1800, 1}},  // too wide: its halves
      {{6000, 4000, 1.5f}, std::nullopt},            // too large, no halves below scale 2
      {{1000, 900, 1}, std::nullopt},
      {{1920, 700, 1}, std::nullopt},
      {{1920, 1080, 0.5f}, std::nullopt},
      {{1920, 1080, 4.5f}, std::nullopt},  // the halves, scale 2.25, are too small
      {{10400, 3000, 4}, std::nullopt},    // halves still too wide
  };
  for (const auto& c : cases)
    EXPECT_EQ(usable_host_screen(c.measured), c.usable) << c.measured.width << "x" << c.measured.height;
}

TEST(HostScreen, ReaderOutput) {
  // Blanks around the text and a leading plus sign are accepted. The parsed size then passes
  // through the same range rule, which is why 5760x3600@2 comes back halved.
  EXPECT_EQ(parse_host_screen("2880x1800@2\n"), (HostScreen{2880, 1800, 2}));
  EXPECT_EQ(parse_host_screen(" +3024x1890@2.5 "), (HostScreen{3024, 1890, 2.5f}));
  EXPECT_EQ(parse_host_screen("5760x3600@2"), (HostScreen{2880, 1800, 1}));
  for (auto bad : {"", "2880x1800", "2880@2", "axb@2", "2880x1800@", "2880x1800@two", "-2880x1800@2", "2880x1800@2x"})
    EXPECT_EQ(parse_host_screen(bad), std::nullopt) << bad;
}

TEST(HostScreen, ValueAndZoom) {
  // The scale is written with at most two decimals and without trailing zeros, so 2.999 becomes 3.
  // The zero of a whole 10 has to survive that trimming.
  EXPECT_EQ(screen_value(2880, 1800, 2), "2880x1800@2");
  EXPECT_EQ(screen_value(2880, 1800, 1.5), "2880x1800@1.5");
  EXPECT_EQ(screen_value(2880, 1800, 1.25), "2880x1800@1.25");
  EXPECT_EQ(screen_value(1920, 1080, 0.5), "1920x1080@0.5");
  EXPECT_EQ(screen_value(1920, 1080, 2.999), "1920x1080@3");
  EXPECT_EQ(screen_value(1920, 1080, 10), "1920x1080@10");

  // The scale is multiplied by the percentage and rounded to two decimals: 1.25 times 1.75 is
  // 2.1875, hence 2.19. Only the top is limited in these cases; 75 percent of 1 may go below 1.
  EXPECT_DOUBLE_EQ(zoomed_scale(2, 150), 3);
  EXPECT_DOUBLE_EQ(zoomed_scale(2, 90), 2);  // not a zoom step
  EXPECT_DOUBLE_EQ(zoomed_scale(2, 0), 2);
  EXPECT_DOUBLE_EQ(zoomed_scale(4, 200), 4);  // lowered to 4
  EXPECT_DOUBLE_EQ(zoomed_scale(1, 75), 0.75);
  EXPECT_DOUBLE_EQ(zoomed_scale(1.25, 175), 2.19);
}

TEST(Resources, MemoryLimitsAndCpuTargets) {
  // The upper limit is three quarters of the host's memory in MiB, held between 2048 and 16384: 16
  // gives 12288, 32 would give 24576 and is lowered, 2 would give 1536 and is raised. For 7.9,
  // three quarters of 8089 is 6066.75, cut to 6066.
  EXPECT_EQ(memory_limits(8), (MemoryLimits{2048, 6144}));
  EXPECT_EQ(memory_limits(16), (MemoryLimits{2048, 12288}));
  EXPECT_EQ(memory_limits(32), (MemoryLimits{2048, 16384}));
  EXPECT_EQ(memory_limits(2), (MemoryLimits{2048, 2048}));
  EXPECT_EQ(memory_limits(0), (MemoryLimits{2048, 2048}));
  EXPECT_EQ(memory_limits(7.9), (MemoryLimits{2048, 6066}));  // 8089 MiB, fraction dropped

  // The wish comes first, the host's count second. The result is at least 1 and at most the
  // smaller of 8 and the host's count.
  EXPECT_EQ(user_cpu_target(4, 6), 4u);
  EXPECT_EQ(user_cpu_target(16, 12), 8u);
  EXPECT_EQ(user_cpu_target(10, 3), 3u);
  EXPECT_EQ(user_cpu_target(0, 3), 1u);

  struct Case {
    std::uint32_t host, target;
  };
  // Without a wish the target is half the host's count, rounded down and held between 2 and 4. A
  // host with a single CPU therefore still gets 2.
  for (auto [host, target] : {Case{1, 2}, Case{4, 2}, Case{5, 2}, Case{6, 3}, Case{8, 4}, Case{10, 4}, Case{64, 4}})
    EXPECT_EQ(automatic_cpu_target(host), target) << host;
}

TEST(SharedFolder, Slugs) {
  // A run of characters other than ASCII letters and digits becomes one "-", dashes at the ends
  // go, and the first 20 characters remain. A name with nothing usable gives an empty slug, for
  // which the folder choice below falls back to a numbered VM name.
  const std::pair<const char*, const char*> cases[] = {
      {"dev box!", "dev-box"},
      {"123", "123"},
      {"虚拟机", ""},
      {"--a--b--", "a-b"},
      {"My VM 2", "My-VM-2"},
      {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrs t", "abcdefghijklmnopqrs-"},  // cut after the trailing "-" went
      {"开发 box", "box"},
  };
  for (auto [name, slug] : cases) EXPECT_EQ(share_slug(name), slug) << name;
}

TEST(SharedFolder, DefaultFolderSkipsTakenOnes) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  auto base = home.path() / "VELTO-Shared";
  EXPECT_EQ(share_base_dir(), base);
  EXPECT_EQ(default_share_dir("dev box!", {}, false), base / "dev-box");
  EXPECT_EQ(default_share_dir("虚拟机", {}, false), base / "VM-1");
  // A slug made of digits alone is not used as a folder name, although share_slug returns it; it
  // gets a numbered VM name like an empty slug.
  EXPECT_EQ(default_share_dir("123", {}, false), base / "VM-1");

  // An empty folder is reused; one with something in it is not, nor is a file.
  std::filesystem::create_directories(base / "dev-box");
  EXPECT_EQ(default_share_dir("dev box!", {}, false), base / "dev-box");
  std::ofstream(base / "dev-box" / "note.txt") << "x";
  EXPECT_EQ(default_share_dir("dev box!", {}, false), base / "dev-box-1");
  EXPECT_EQ(default_share_dir("dev box!", {}, true), base / "dev-box");  // the disk is not looked at
  std::ofstream(base / "dev-box-1") << "a file";
  EXPECT_EQ(default_share_dir("dev box!", {}, false), base / "dev-box-2");

  // Folders of other VMs are taken whatever is on disk.
  std::vector<std::string> in_use = {(base / "VM-1").string(), (base / "VM-2").string()};
  EXPECT_EQ(default_share_dir("虚拟机", in_use, true), base / "VM-3");
  EXPECT_TRUE(share_folder_taken(base / "VM-1", in_use, true));
  // The link's target does not exist, so a check that follows links would call the name free.
  std::filesystem::create_symlink(base / "gone", base / "dangling");
  EXPECT_TRUE(share_folder_taken(base / "dangling", {}, false));

  // Without HOME the base folder moves under the data directory.
  test::ScopedEnv no_home("HOME", std::nullopt);
  test::TempDir data;
  test::ScopedEnv data_env("VELTO_DATA_DIR", data.path().string());
  EXPECT_EQ(share_base_dir(), data.path() / "VELTO-Shared");
}

TEST(SshPort, OtherPortsAndFreeCheck) {
  State state;
  for (auto [id, port] : {std::pair{"a", 2222}, {"b", 0}, {"c", 2223}}) {
    VmEntry vm;
    vm.id = id;
    vm.ssh_port = std::uint16_t(port);
    state.vms.push_back(vm);
  }
  // The VM's own port is left out, so that it does not conflict with itself, and so is the 0 of
  // "b", which is no port. An unknown id leaves out no VM.
  EXPECT_EQ(other_ssh_ports(state, "a"), (std::vector<std::uint16_t>{2223}));
  EXPECT_EQ(other_ssh_ports(state, "x"), (std::vector<std::uint16_t>{2222, 2223}));

  asio::io_context io;
  asio::ip::tcp::acceptor held(io, {asio::ip::address_v4::loopback(), 0});
  auto port = held.local_endpoint().port();
  EXPECT_FALSE(port_free(port));
  // A connection the listener's side closed first lingers on the port (TIME_WAIT);
  // a new listener may still open there.
  asio::ip::tcp::socket client(io);
  client.connect(held.local_endpoint());
  auto served = held.accept();
  // The served end must close before the client: TIME_WAIT stays with the end that closes first,
  // and here that has to be the one on the tested port.
  served.close();
  client.close();
  held.close();
  EXPECT_TRUE(port_free(port));
}

TEST(WindowGeometry, CentredWindowOnTheUsableArea) {
  struct Case {
    std::int32_t w, h;
    const char* value;
  };
  // The window takes 80 percent of the width at 16:9 and is centred, with y moved down by the 25
  // above the usable area. For 1440x900 that is 1152x648, x = 288 / 2 = 144 and y = 25 + 252 / 2 =
  // 151. At 2560x1000 the height leads instead: 800, and 800 * 16 / 9 = 1422. Below a usable
  // height of 1200 ",max" is added, as the last two rows show.
  const Case cases[] = {
      {1440, 900, "144,151,1152,648,max"},   // a 1440 x 925 display
      {3024, 1939, "302,314,2419,1360"},     // 3024 x 1964: tall enough for no ",max"
      {2560, 1000, "569,125,1422,800,max"},  // wide: the height limits the window
      {1920, 1200, "192,193,1536,864"},     {1920, 1199, "192,192,1536,864,max"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_geometry(c.w, c.h), c.value) << c.w << "x" << c.h;
}

TEST(WindowGeometry, ProfilerOutput) {
  constexpr std::string_view kBuiltIn = R"(Graphics/Displays:

    Apple M2:

      Chipset Model: Apple M2
      Displays:
        Color LCD:
          Display Type: Built-in Liquid Retina Display
          Resolution: 2880 x 1864 Retina
          Main Display: Yes
          UI Looks like: 1440 x 932 @ 60.00Hz
)";
  // The "UI Looks like:" line wins over the resolution line that stands before it, and the refresh
  // rate after its two numbers is ignored.
  EXPECT_EQ(display_size_from_profiler(kBuiltIn), (std::pair{1440, 932}));

  constexpr std::string_view kRetinaOnly = R"(      Displays:
        Color LCD:
          Resolution: 3024 x 1964 Retina
)";
  // A resolution marked Retina counts physical pixels, so it is halved; the next output has no
  // such mark and is taken as written.
  EXPECT_EQ(display_size_from_profiler(kRetinaOnly), (std::pair{1512, 982}));

  constexpr std::string_view kExternal = R"(        DELL U2720Q:
          Resolution: 1920 x 1080 (1080p FHD - Full High Definition)
        Second:
          Resolution: 2560 x 1440
)";
  EXPECT_EQ(display_size_from_profiler(kExternal), (std::pair{1920, 1080}));

  // A "UI Looks like:" line without two numbers falls back to the resolution line.
  EXPECT_EQ(display_size_from_profiler("UI Looks like: unknown\nResolution: 2560 x 1440\n"), (std::pair{2560, 1440}));
  EXPECT_EQ(display_size_from_profiler("Displays:\n  Main Display: Yes\n"), std::nullopt);
  // The first resolution line decides. When it holds no numbers, a later display's line is not
  // tried.
  EXPECT_EQ(display_size_from_profiler("Resolution: Retina\nResolution: 2560 x 1440\n"), std::nullopt);
}

TEST(WindowGeometry, IntegersIn) {
  // A sign is not read, so -7 gives 7, and a run of digits too large for 32 signed bits is dropped
  // whole: 3456789012 and 2147483648 are missing while 2147483647 stays.
  EXPECT_EQ(integers_in("a12b3456789012c-7 2147483647 2147483648 007"),
            (std::vector<std::int32_t>{12, 7, 2147483647, 7}));
  EXPECT_TRUE(integers_in("no digits").empty());
}

}  // namespace
