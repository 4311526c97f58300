// The bundled core's lookup keeps its first answer for the whole run; alone in its
// program, since that answer is process-wide.
#include <gtest/gtest.h>

#include "network/hostcore/core_process.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

std::size_t log_count(std::string_view needle) {
  std::size_t n = 0;
  for (const auto& e : log_snapshot(500))
    if (e.msg == needle && e.tag == "core") ++n;
  return n;
}

using CoreLookup = test::DataDirTest;

TEST_F(CoreLookup, FirstAnswerStaysForTheRun) {
  test::TempDir resources;
  EXPECT_EQ(block_on(find_builtin_core(resources.path())), std::nullopt);
  EXPECT_EQ(log_count("没有可用的内置内核，虚拟机用端到端模式连接"), 1u);

  // A good core that appears later is not noticed until the next run.
  fs::create_directories(resources / "core");
  fs::copy_file(fs::path(std::getenv("VELTO_SIM_DIR")) / "core" / "velto-core", resources / "core" / "velto-core");
  EXPECT_EQ(block_on(find_builtin_core(resources.path())), std::nullopt);
  EXPECT_EQ(block_on(find_builtin_core(std::nullopt)), std::nullopt);
  EXPECT_EQ(log_count("没有可用的内置内核，虚拟机用端到端模式连接"), 1u);
}

}  // namespace
}  // namespace velto
