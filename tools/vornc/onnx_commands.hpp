// Models from PyTorch: `vornc import MODEL.onnx` plans an exported
// transformer encoder stack like `vornc transformer`, and `vornc run
// MODEL.onnx --input FILE` runs it on the emulated board.
#pragma once

#include <CLI/CLI.hpp>

#include "command.hpp"

namespace vornc {

// vornc import (onnx_commands.cpp).
[[nodiscard]] Command import_command();

// Adds MODEL.onnx and its flags to `vornc run` (beside its workload
// subcommands) and returns what runs a model.
[[nodiscard]] Runner add_model_run(CLI::App& run);

}  // namespace vornc
