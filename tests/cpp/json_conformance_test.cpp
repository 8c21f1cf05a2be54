// The public JSON parsing suite: y_ files must parse, n_ files must be refused
// with an error, i_ files may go either way but must not crash or hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/json_value.hpp"

namespace marlune::json {
namespace {

namespace fs = std::filesystem;

const fs::path kSuiteDir = fs::path(MARLUNE_CONFORMANCE_DIR) / "json";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The suite's files whose names start with `prefix`, sorted.
std::vector<fs::path> suite_files(std::string_view prefix) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kSuiteDir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with(prefix) && name.ends_with(".json")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class JsonConformance : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kSuiteDir))
      GTEST_SKIP() << "JSON conformance suite not found at " << kSuiteDir
                   << " (it lies in ../shared/conformance beside a checkout laid out by the project's tooling)";
  }
};

TEST_F(JsonConformance, AcceptsEveryValidDocument) {
  const auto files = suite_files("y_");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    auto value = parse(read_file(path));
    EXPECT_TRUE(value) << path.filename().string() << " was refused: " << value.error().to_string();
    if (!value) continue;
    // What was read writes out as text that reads back to the same value.
    auto again = parse(to_string(*value));
    EXPECT_TRUE(again && *again == *value) << path.filename().string() << " does not survive a round trip";
  }
}

TEST_F(JsonConformance, RefusesEveryInvalidDocument) {
  const auto files = suite_files("n_");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    auto value = parse(read_file(path));
    if (value) {
      ADD_FAILURE() << path.filename().string() << " was accepted as " << to_string(*value);
    } else {
      EXPECT_TRUE(value.error().has_position) << path.filename().string();
    }
  }
}

TEST_F(JsonConformance, SurvivesEveryImplementationDefinedDocument) {
  const auto files = suite_files("i_");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    auto value = parse(read_file(path));
    // Either outcome is allowed; an accepted document must still round-trip.
    if (value) {
      auto again = parse(to_string(*value));
      EXPECT_TRUE(again && *again == *value) << path.filename().string() << " does not survive a round trip";
    }
  }
}

}  // namespace
}  // namespace marlune::json
