// A fresh data folder for one test: VELTO_DATA_DIR points at a new temporary
// folder for the test's lifetime, and the folder is removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("VELTO_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELTO_DATA_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& data() const { return dir_; }

 private:
  std::filesystem::path dir_;
};
