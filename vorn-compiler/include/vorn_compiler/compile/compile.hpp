// The compile driver: turns a validated tensor graph into a Schedule (layouts,
// exchange and compute phases, the memory plan and per-tile SRAM peaks).
#pragma once

#include <cstdint>
#include <span>

#include "vorn_compiler/model/graph.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/options.hpp"
#include "vorn_ir/schedule.hpp"

namespace vorn_compiler {

// One tile per started KiB of the tensor, over the first tiles, at most
// `tile_count` and at least one.
[[nodiscard]] Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Workers a kernel producing `tensor` uses on its tile: 6 from 96 elements, else 1.
[[nodiscard]] std::uint8_t worker_count(const Tensor& tensor) noexcept;

// Checks the transfers of one exchange phase: distinct source and destination,
// non-zero bytes, and at most one transfer per (destination tile, tensor).
[[nodiscard]] Result<void> validate_transfers(std::span<const Transfer> transfers);

// Compiles `graph` for `options` into a schedule; the same input always gives
// an equal schedule.
[[nodiscard]] Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

}  // namespace vorn_compiler
