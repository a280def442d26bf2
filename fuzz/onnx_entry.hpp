// The ONNX reader's fuzz entry (declared with the others in entries.hpp once
// the target is wired into the build).
#pragma once

#include <cstdint>
#include <span>

namespace vorn_fuzz {

// The ONNX importer: the input is a model's bytes. Any input may be refused,
// never crash or hang the importer; a model it accepts imports the same
// twice, holds weights of its configuration's shapes, and (when small) runs
// through the transformer reference.
void onnx_reader(std::span<const std::uint8_t> input);

}  // namespace vorn_fuzz
