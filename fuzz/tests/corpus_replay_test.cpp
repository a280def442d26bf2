// Replays every kept fuzz input (the seeds and the regression cases of each
// target under fuzz/corpus/<target>/) through the same entry function the
// fuzzer calls. A finding ends the process, so a failing input fails this
// test; the input's path is printed before it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "entries.hpp"

namespace vorn_fuzz {
// Names a target in test listings.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }
}  // namespace vorn_fuzz

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> kept_inputs(std::string_view target) {
  std::vector<fs::path> files;
  const fs::path folder = fs::path(VORN_FUZZ_CORPUS) / target;
  if (!fs::is_directory(folder)) return files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class CorpusReplay : public ::testing::TestWithParam<vorn_fuzz::Target> {};

TEST_P(CorpusReplay, EveryKeptInputRunsClean) {
  const vorn_fuzz::Target target = GetParam();
  const std::vector<fs::path> files = kept_inputs(target.name);
  ASSERT_FALSE(files.empty()) << "no kept inputs for " << target.name;
  for (const fs::path& file : files) {
    std::ifstream stream(file, std::ios::binary);
    ASSERT_TRUE(stream) << file;
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.string());
    target.entry(bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay, ::testing::ValuesIn(vorn_fuzz::TARGETS),
                         [](const ::testing::TestParamInfo<vorn_fuzz::Target>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
