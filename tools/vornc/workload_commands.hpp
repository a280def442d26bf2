// The planning commands generated from the workload table (vorn_workloads):
// one per workload whose configuration declares its options.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "emit.hpp"
#include "vorn_compiler/model/transformer.hpp"

namespace vornc {

// The plan command of every workload of the table but gemm, mlp and
// attention (plan_commands.cpp): today the transformer.
[[nodiscard]] std::vector<Command> workload_plan_commands();

// What `vornc transformer` does once its flags are read: plans `config`
// and emits what `flags` ask. The summary lists `front` first (vornc import:
// the model the configuration was read from). Returns the exit status.
[[nodiscard]] int emit_transformer(const vorn_compiler::TransformerConfig& config,
                                   std::vector<std::pair<std::string, std::string>> front, const EmitFlags& flags,
                                   Progress& progress);

// An output held against its reference float for float, bits compared (so
// -0 differs from 0, and a NaN equals only the same NaN).
struct BitComparison {
  std::optional<std::size_t> first;  // index of the first differing float
  std::size_t differing = 0;         // how many differ
  // "bit-equal: ..." or "MISMATCH: output[row][column] is ..., <reference>
  // gives ...; N of M floats differ", with rows of `columns` floats.
  std::string verdict;
};

// Compares two lists of equal length; `reference` names the reference.
[[nodiscard]] BitComparison compare_bits(std::span<const float> output, std::span<const float> expected,
                                         std::uint32_t columns, std::string_view reference);

}  // namespace vornc
