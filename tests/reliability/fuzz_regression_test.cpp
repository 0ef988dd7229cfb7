// Replays every kept fuzz input (the hand-made seeds, the minimised corpus
// of the long runs and the inputs of crashes found and fixed) through the fuzz targets' entry functions,
// built here with the suite's own compiler and sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"

namespace fs = std::filesystem;

namespace {

struct Target {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"read_head", FuzzReadHead}, {"patch", FuzzPatch},   {"round_trip", FuzzRoundTrip},
    {"path_map", FuzzPathMap},   {"bundle", FuzzBundle},
};

class FuzzRegression : public testing::TestWithParam<Target> {};

TEST_P(FuzzRegression, KeptInputsStillPass) {
  int replayed = 0;
  for (const char* kind : {"seeds", "corpus", "regressions"}) {
    fs::path folder = fs::path(MENDRA_SOURCE_DIR) / "fuzz" / kind / GetParam().name;
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      GetParam().entry(data.data(), data.size());  // aborts on a broken property
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0) << "no kept inputs for " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
