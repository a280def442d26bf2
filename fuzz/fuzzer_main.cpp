// libFuzzer's entry for one target; VORN_FUZZ_ENTRY names the target's
// entry function (entries.hpp).
#include <cstddef>
#include <cstdint>
#include <span>

#include "entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VORN_FUZZ_ENTRY(std::span<const std::uint8_t>(data, size));
  return 0;
}
