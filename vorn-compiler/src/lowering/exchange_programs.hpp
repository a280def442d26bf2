// ExchangePrograms: the per-tile exchange programs of a schedule and nothing
// else, each epoch's programs packed in one word list.
//
// Per-tile programs need only the program of each tile in each epoch, not
// the groups and rows they were joined from, nor a container per program.
// lower_exchange_programs runs the same lowering as
// Schedule::lower_exchanges, with the same errors, and keeps just that: the
// words are those of each epoch's `tile_rows`, in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn_exchange/topology.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/schedule.hpp"

namespace vorn_compiler::lowering_detail {

// The programs of one epoch: tile `tiles[i]` runs
// words[starts[i] .. starts[i + 1]). Tiles ascending, each once.
struct EpochPrograms {
  std::vector<std::uint16_t> tiles;
  std::vector<std::size_t> starts{0};
  std::vector<std::uint32_t> words;

  [[nodiscard]] std::size_t size() const noexcept { return tiles.size(); }
  [[nodiscard]] std::span<const std::uint32_t> program(std::size_t i) const noexcept {
    return std::span<const std::uint32_t>(words).subspan(starts[i], starts[i + 1] - starts[i]);
  }
  void append(std::uint16_t tile, std::span<const std::uint32_t> program) {
    tiles.push_back(tile);
    words.insert(words.end(), program.begin(), program.end());
    starts.push_back(words.size());
  }
};

// One exchange phase: one epoch when it has a transfer, none otherwise.
struct PhasePrograms {
  std::uint64_t phase = 0;
  std::vector<EpochPrograms> epochs;
};

// The programs of every exchange phase of `schedule`, in phase order.
[[nodiscard]] Result<std::vector<PhasePrograms>> lower_exchange_programs(const Schedule& schedule,
                                                                         const vorn_exchange::Topology& topology);

}  // namespace vorn_compiler::lowering_detail
