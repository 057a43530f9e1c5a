// A test fixture whose working directory is a scratch directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

// dir is made fresh and is the working directory during the test; the old one
// comes back in TearDown and dir goes with the fixture.
class ScratchCwdTest : public ::testing::Test {
 protected:
  explicit ScratchCwdTest(const std::string& prefix) : temp(prefix), dir(temp.path) {}
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd); }

  TempDir temp;
  const std::filesystem::path dir;
  std::filesystem::path old_cwd;
};
