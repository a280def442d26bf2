// Encoding of one exchange phase: its transfers grouped and ordered into
// slots (exchange_grouping.hpp), each group encoded as rows placed on the
// phase's timeline and addressed at its source and receive buffers, and the
// rows appended to one program builder per taking-part tile. The driver
// (exchanges.cpp) encodes phase after phase and finishes each as records
// (finish_phase) or as packed programs (finish_packed_phase).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lowering/allocation_lookup.hpp"
#include "lowering/exchange_programs.hpp"
#include "lowering/receive_buffers.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_ir/error.hpp"
#include "vorn_ir/lowered_exchange.hpp"
#include "vorn_support/try.hpp"

namespace vorn_compiler::lowering_detail {

// The program builders of one phase, one per taking-part tile, each with
// room for all its rows.
class PhaseBuilders {
 public:
  // Spare word lists, one per tile, that the builders of one phase after
  // another build in: packed programs are copied out, and their lists kept.
  using Storage = std::vector<std::vector<std::uint32_t>>;

  PhaseBuilders() = default;
  // `rows` holds how many of the phase's groups each tile takes part in
  // (groups_per_tile): one row each.
  PhaseBuilders(std::span<const std::uint32_t> rows, Storage& spare) : spare_(&spare) {
    builders_.resize(rows.size());
    if (spare.size() < rows.size()) spare.resize(rows.size());
    for (std::size_t tile = 0; tile < rows.size(); ++tile) {
      if (rows[tile] == 0) continue;
      // The entry word, at most seven body words per row, padding and the
      // return word.
      builders_[tile] = vorn_exchange::PlanProgramBuilder::with_storage(
          std::move(spare[tile]), 2 + 7 * std::size_t{rows[tile]} + PADDING_WORDS);
    }
  }

  vorn_exchange::PlanProgramBuilder& of(std::uint16_t tile) { return *builders_[tile]; }

  // Every builder finished at `horizon`, in ascending tile order.
  Result<std::map<std::uint16_t, std::vector<std::uint32_t>>> finish(std::uint32_t horizon) && {
    std::map<std::uint16_t, std::vector<std::uint32_t>> programs;
    for (std::size_t tile = 0; tile < builders_.size(); ++tile) {
      if (!builders_[tile]) continue;
      VORN_TRY(std::vector<std::uint32_t> program, std::move(*builders_[tile]).finish(horizon));
      programs.emplace_hint(programs.end(), static_cast<std::uint16_t>(tile), std::move(program));
    }
    return programs;
  }

  // The same programs packed into one epoch's word list.
  Result<EpochPrograms> finish_packed(std::uint32_t horizon) && {
    EpochPrograms packed;
    std::size_t tiles = 0;
    std::size_t words = 0;
    for (const auto& builder : builders_) {
      if (!builder) continue;
      ++tiles;
      // The padding and the return word: at most PADDING_WORDS more.
      words += builder->words().size() + PADDING_WORDS;
    }
    packed.tiles.reserve(tiles);
    packed.starts.reserve(tiles + 1);
    packed.words.reserve(words);
    for (std::size_t tile = 0; tile < builders_.size(); ++tile) {
      if (!builders_[tile]) continue;
      VORN_TRY(std::vector<std::uint32_t> program, std::move(*builders_[tile]).finish(horizon));
      packed.append(static_cast<std::uint16_t>(tile), program);
      (*spare_)[tile] = std::move(program);
    }
    return packed;
  }

 private:
  // Padding delay words reserved per program; a longer padding only costs a
  // move of the program.
  static constexpr std::size_t PADDING_WORDS = 4;
  std::vector<std::optional<vorn_exchange::PlanProgramBuilder>> builders_;
  Storage* spare_ = nullptr;
};

// A phase encoded: its groups in timeline order (when kept), the phase's
// cost (one launch when it has a group), and the builders that hold every row.
struct EncodedPhase {
  std::vector<LoweredExchangeGroup> groups;
  ExchangeCost cost;
  PhaseBuilders builders;
};

// Whether a phase's encoded groups are kept as records, or only their rows
// in the tile programs.
enum class GroupRecords : bool { Drop, Keep };

// Groups the transfers of exchange phase `phase_index`, pairs them with
// their receive buffers (`staging`, gathered from `allocations`) and encodes
// every group, slot by slot; the groups are kept as records when `records`
// says so. The builders build in the lists of `spare`.
[[nodiscard]] Result<EncodedPhase> encode_phase(const AllocationLookup& index,
                                                const std::vector<Allocation>& allocations, PhaseStaging&& staging,
                                                const vorn_exchange::Topology& topology, std::uint64_t phase_index,
                                                std::span<const Transfer> transfers, GroupRecords records,
                                                PhaseBuilders::Storage& spare);

// The encoded phase as a lowered phase: one epoch when it has a group.
[[nodiscard]] Result<LoweredExchangePhase> finish_phase(std::uint64_t phase_index, EncodedPhase&& encoded);

// The encoded phase as packed programs only.
[[nodiscard]] Result<PhasePrograms> finish_packed_phase(std::uint64_t phase_index, EncodedPhase&& encoded);

}  // namespace vorn_compiler::lowering_detail
