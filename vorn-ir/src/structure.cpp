/*
 * Checks a schedule against the structural rules and collects every violation instead of stopping
 * at the first. check_structure builds a Checker, whose run calls one pass per rule in enum order.
 * Each pass appends to one shared list, giving the JSON path of the field at fault. Tile numbers
 * are compared against tile_limit_, which is fixed in the constructor, and the operand pass skips
 * tiles at or past it so that a bad tile is reported once. The operand pass finds allocations by
 * (tensor, tile) through AllocationsByPair, and the window pass looks up receives in a sorted
 * list.
 */
#include "vorn_ir/structure.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "vorn_exchange/words.hpp"
#include "vorn_package/memory_map.hpp"

namespace vorn_compiler {

namespace {

using vorn_exchange::MAX_TRANSFER_BYTES;
using vorn_exchange::MAX_TRANSFER_WORDS;
using vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
using vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;
using vorn_package::VORN21_SRAM_LIMIT;
using vorn_package::VORN21_TILE_COUNT;

// The address is widened to 64 bits before the size is added, so an end near the top of the range
// is compared as a large value instead of wrapping.
std::uint64_t end_of(const Allocation& a) { return std::uint64_t{a.address} + a.size; }

// The allocations of each (tensor, tile) pair in list order, found by binary
// search in one sorted list of positions.
class AllocationsByPair {
 public:
  // Sorting positions by (tensor, tile, index) groups each pair's allocations together, and the
  // index as a tie-break keeps them in list order within the group. Only a reference to the vector
  // is held, so the vector must outlive this object.
  explicit AllocationsByPair(const std::vector<Allocation>& allocations) : allocations_(allocations) {
    order_.resize(allocations.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::ranges::sort(order_, [&](std::size_t l, std::size_t r) { return key(l) < key(r); });
  }

  // The first allocation of `tensor` on `tile`, in list order, for which
  // `matches` holds.
  template <typename Predicate>
  [[nodiscard]] const Allocation* find(TensorId tensor, std::uint16_t tile, Predicate&& matches) const {
    // Searching with index 0 lands on the first position of the pair, because every real key of
    // that pair has an index of at least 0. The loop then walks the group until the tensor or tile
    // changes. Example: allocations of the same pair at positions 7 and 3 are tried in the order
    // 3, then 7.
    auto it = std::ranges::lower_bound(order_, std::tuple(tensor.value, tile, std::size_t{0}), std::less{},
                                       [&](std::size_t i) { return key(i); });
    for (; it != order_.end(); ++it) {
      const Allocation& a = allocations_[*it];
      if (a.tensor != tensor || a.tile != tile) break;
      if (matches(a)) return &a;
    }
    return nullptr;
  }

 private:
  [[nodiscard]] std::tuple<std::uint64_t, std::uint16_t, std::size_t> key(std::size_t i) const {
    return {allocations_[i].tensor.value, allocations_[i].tile, i};
  }

  const std::vector<Allocation>& allocations_;
  std::vector<std::size_t> order_;
};

// Whether `a` holds its data in `phase`. The end counts: planners end a
// region's life at the phase that last reads it (as the lowering takes a
// receive buffer to be live into the phase at its end).
bool live_in(const Allocation& a, std::uint64_t phase) { return a.live_from <= phase && phase <= a.live_until; }

class Checker {
 public:
  // Example: with tile_count 0, tile_limit_ becomes VORN21_TILE_COUNT, so tile 3 passes the tile
  // rule and only tile_count itself is reported.
  explicit Checker(const Schedule& schedule) : schedule_(schedule) {
    const bool count_fits = schedule.tile_count >= 1 && schedule.tile_count <= VORN21_TILE_COUNT;
    tile_limit_ = count_fits ? schedule.tile_count : VORN21_TILE_COUNT;
  }

  // The call is rvalue-qualified because the violations are moved out, so a Checker runs once, as
  // a temporary. The order of the calls here is the rule order that the results keep.
  std::vector<StructureViolation> run() && {
    check_tile_count();
    check_tiles();
    check_sram();
    check_transfer_sizes();
    check_exchange_window();
    check_operands();
    return std::move(found_);
  }

 private:
  template <typename... Args>
  void add(StructureRule rule, std::string path, fmt::format_string<Args...> format, Args&&... args) {
    found_.push_back({rule, std::move(path), fmt::format(format, std::forward<Args>(args)...)});
  }

  void check_tile_count() {
    // The two conditions exclude each other, so at most one TileCount violation is added.
    if (schedule_.tile_count == 0) add(StructureRule::TileCount, "tile_count", "must be at least 1, got 0");
    if (schedule_.tile_count > VORN21_TILE_COUNT) {
      add(StructureRule::TileCount, "tile_count", "{} exceeds the board's {} tiles", schedule_.tile_count,
          VORN21_TILE_COUNT);
    }
  }

  // `path()` makes the path only for a violation: the rules run over every
  // element of schedules of millions.
  template <typename Path>
  void tile(std::uint16_t tile, Path&& path) {
    // The message depends on which limit applied: the schedule's own count, or the board's count
    // when tile_count was out of range.
    if (tile < tile_limit_) return;
    if (schedule_.tile_count >= 1 && schedule_.tile_count <= VORN21_TILE_COUNT) {
      add(StructureRule::TileRange, path(), "tile {} is not below the tile count {}", tile, tile_limit_);
    } else {
      add(StructureRule::TileRange, path(), "tile {} is not a tile of the board's {}", tile, tile_limit_);
    }
  }

  void check_tiles() {
    for (std::size_t l = 0; l < schedule_.layouts.size(); ++l) {
      const auto& tiles = schedule_.layouts[l].tiles;
      for (std::size_t t = 0; t < tiles.size(); ++t) {
        tile(tiles[t], [&] { return fmt::format("layouts[{}].tiles[{}]", l, t); });
      }
    }
    for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
      const Phase& phase = schedule_.phases[p];
      if (const auto* compute = phase.compute()) {
        for (std::size_t c = 0; c < compute->commands.size(); ++c) {
          tile(compute->commands[c].tile, [&] { return fmt::format("phases[{}].commands[{}].tile", p, c); });
        }
      } else {
        const auto& transfers = phase.exchange()->transfers;
        for (std::size_t t = 0; t < transfers.size(); ++t) {
          tile(transfers[t].source_tile, [&] { return fmt::format("phases[{}].transfers[{}].source_tile", p, t); });
          tile(transfers[t].destination_tile,
               [&] { return fmt::format("phases[{}].transfers[{}].destination_tile", p, t); });
        }
      }
    }
    for (std::size_t a = 0; a < schedule_.allocations.size(); ++a) {
      tile(schedule_.allocations[a].tile, [&] { return fmt::format("allocations[{}].tile", a); });
    }
    std::size_t entry = 0;
    // The entry position is counted by hand so the path names the pair, with [0] selecting its
    // tile.
    for (const auto& [t, bytes] : schedule_.peak_sram) {
      tile(t, [&] { return fmt::format("peak_sram[{}][0]", entry); });
      ++entry;
    }
  }

  void check_sram() {
    for (std::size_t i = 0; i < schedule_.allocations.size(); ++i) {
      const Allocation& a = schedule_.allocations[i];
      // An oversized size is reported on the size field alone, and only a size that fits is
      // checked for where it ends. One allocation therefore gives at most one Sram violation.
      if (a.size > VORN21_SRAM_LIMIT) {
        add(StructureRule::Sram, fmt::format("allocations[{}].size", i),
            "{} bytes do not fit the tile's {:#x} bytes of SRAM", a.size, VORN21_SRAM_LIMIT);
      } else if (end_of(a) > VORN21_SRAM_LIMIT) {
        add(StructureRule::Sram, fmt::format("allocations[{}].address", i),
            "tensor {} on tile {} at {:#x}..{:#x} passes the end of tile SRAM at {:#x}", a.tensor.value, a.tile,
            a.address, end_of(a), VORN21_SRAM_LIMIT);
      }
    }
    std::size_t entry = 0;
    for (const auto& [t, bytes] : schedule_.peak_sram) {
      if (bytes > VORN21_SRAM_LIMIT) {
        add(StructureRule::Sram, fmt::format("peak_sram[{}][1]", entry),
            "{} bytes on tile {} do not fit the tile's {:#x} bytes of SRAM", bytes, t, VORN21_SRAM_LIMIT);
      }
      ++entry;
    }
  }

  void check_transfer_sizes() {
    for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
      const auto* exchange = schedule_.phases[p].exchange();
      if (exchange == nullptr) continue;
      for (std::size_t t = 0; t < exchange->transfers.size(); ++t) {
        const std::uint32_t bytes = exchange->transfers[t].bytes;
        // Example: 6 bytes fail as not whole words, 0 fails as empty, and any multiple of 4 up to
        // MAX_TRANSFER_BYTES passes.
        if (bytes == 0 || bytes % 4 != 0 || bytes > MAX_TRANSFER_BYTES) {
          add(StructureRule::TransferSize, fmt::format("phases[{}].transfers[{}].bytes", p, t),
              "{} bytes are not 1 to {} whole 32-bit words ({} bytes), what one transfer moves", bytes,
              MAX_TRANSFER_WORDS, MAX_TRANSFER_BYTES);
        }
      }
    }
  }

  // The (phase, tensor, tile) of every receive from another tile, sorted: a
  // tile that "sends" to itself copies in place and receives nothing, so its
  // staging region may lie anywhere.
  [[nodiscard]] std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint16_t>> receives() const {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint16_t>> out;
    for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
      const auto* exchange = schedule_.phases[p].exchange();
      if (exchange == nullptr) continue;
      for (const Transfer& t : exchange->transfers) {
        // The tuple order (phase, tensor, tile) matches the key that check_exchange_window
        // searches for, and the sort below makes that lookup a binary search.
        if (t.source_tile != t.destination_tile) out.emplace_back(p, t.tensor.value, t.destination_tile);
      }
    }
    std::ranges::sort(out);
    return out;
  }

  void check_exchange_window() {
    const auto received = receives();
    for (std::size_t i = 0; i < schedule_.allocations.size(); ++i) {
      const Allocation& a = schedule_.allocations[i];
      const auto* staging = a.kind.staging();
      if (staging == nullptr) continue;
      // A phase past the end, or one that names a compute phase, has no entries in received. The
      // window check below therefore passes over such an allocation, and it is reported once.
      if (staging->phase >= schedule_.phases.size() || !schedule_.phases[staging->phase].is_exchange()) {
        add(StructureRule::ExchangeWindow, fmt::format("allocations[{}].kind.phase", i),
            "receive buffer for phase {}, which is no exchange phase of the schedule ({} phases)", staging->phase,
            schedule_.phases.size());
      }
      const bool receives_here =
          std::ranges::binary_search(received, std::tuple(staging->phase, a.tensor.value, a.tile));
      // Only a buffer that a receive from another tile fills must sit in the window. The window's
      // limit is exclusive: a buffer ending exactly at VORN21_EXCHANGE_WINDOW_LIMIT passes.
      if (receives_here && (a.address < VORN21_EXCHANGE_WINDOW_BASE || end_of(a) > VORN21_EXCHANGE_WINDOW_LIMIT)) {
        add(StructureRule::ExchangeWindow, fmt::format("allocations[{}].address", i),
            "receive buffer of tensor {} on tile {} for phase {} at {:#x}..{:#x} lies outside the exchange window "
            "{:#x}..{:#x}",
            a.tensor.value, a.tile, staging->phase, a.address, end_of(a), VORN21_EXCHANGE_WINDOW_BASE,
            VORN21_EXCHANGE_WINDOW_LIMIT);
      }
    }
  }

  void check_operands() {
    // The index is built once for the whole pass; each lookup is a binary search plus a walk over
    // one pair's allocations.
    const AllocationsByPair by_pair(schedule_.allocations);
    for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
      const Phase& phase = schedule_.phases[p];
      if (const auto* compute = phase.compute()) {
        for (std::size_t c = 0; c < compute->commands.size(); ++c) command(by_pair, p, c, compute->commands[c]);
      } else {
        const auto& transfers = phase.exchange()->transfers;
        for (std::size_t t = 0; t < transfers.size(); ++t) transfer(by_pair, p, t, transfers[t]);
      }
    }
  }

  void command(const AllocationsByPair& by_pair, std::uint64_t p, std::size_t c, const KernelCommand& command) {
    if (command.tile >= tile_limit_) return;  // reported by the tile rule
    const auto is_home = [](const Allocation& a) { return a.kind.is_home(); };
    // Only the first Home allocation of the pair, in list order, is passed to operand for the
    // liveness test.
    const Allocation* output = by_pair.find(command.output, command.tile, is_home);
    operand(
        output, p, [&] { return fmt::format("phases[{}].commands[{}].output", p, c); }, "output", command.output,
        command.tile);
    for (std::size_t i = 0; i < command.inputs.size(); ++i) {
      const TensorId input = command.inputs[i];
      // A staging buffer that a receive of an earlier phase filled is live
      // into this phase; it is read in place of the home.
      const Allocation* read = by_pair.find(input, command.tile, [&](const Allocation& a) {
        // The buffer must begin before this phase and still be live in it. Example: a staging
        // buffer live 2..4 serves commands in phases 3 and 4 but not in phase 2. Its liveness is
        // tested here, so a match skips operand.
        return a.kind.staging() != nullptr && a.live_from < p && a.live_until >= p;
      });
      if (read != nullptr) continue;
      // Without such a staging buffer the input falls back to its Home allocation, which must then
      // be live in phase p.
      read = by_pair.find(input, command.tile, is_home);
      operand(
          read, p, [&] { return fmt::format("phases[{}].commands[{}].inputs[{}]", p, c, i); }, "input", input,
          command.tile);
    }
  }

  template <typename Path>
  void operand(const Allocation* found, std::uint64_t p, Path&& path, std::string_view role, TensorId tensor,
               std::uint16_t tile) {
    // The role picks the message. A missing input's message names both places that were searched.
    if (found == nullptr && role == "output") {
      add(StructureRule::Operands, path(), "output tensor {} has no home allocation on tile {}", tensor.value, tile);
    } else if (found == nullptr) {
      add(StructureRule::Operands, path(),
          "input tensor {} has neither a receive buffer live into phase {} nor a home allocation on tile {}",
          tensor.value, p, tile);
    } else if (!live_in(*found, p)) {
      add(StructureRule::Operands, path(), "{} tensor {} on tile {} is allocated for phases {}..{}, not in phase {}",
          role, tensor.value, tile, found->live_from, found->live_until, p);
    }
  }

  void transfer(const AllocationsByPair& by_pair, std::uint64_t p, std::size_t t, const Transfer& transfer) {
    // Each end is checked on its own, so an out-of-range destination does not hide a source that
    // holds no copy of the tensor.
    if (transfer.source_tile < tile_limit_) {
      // Any kind of allocation on the source tile counts, and its liveness is not tested; only its
      // size must cover the bytes sent.
      const Allocation* source = by_pair.find(transfer.tensor, transfer.source_tile,
                                              [&](const Allocation& a) { return a.size >= transfer.bytes; });
      if (source == nullptr) {
        add(StructureRule::Operands, fmt::format("phases[{}].transfers[{}].source_tile", p, t),
            "tile {} holds tensor {} in no allocation of at least the {} bytes it sends", transfer.source_tile,
            transfer.tensor.value, transfer.bytes);
      }
    }
    if (transfer.destination_tile < tile_limit_) {
      // The receive buffer must be a staging allocation for this very phase p. A transfer from a
      // tile to itself also needs one here.
      const Allocation* buffer = by_pair.find(transfer.tensor, transfer.destination_tile, [&](const Allocation& a) {
        const auto* staging = a.kind.staging();
        return staging != nullptr && staging->phase == p && a.size >= transfer.bytes;
      });
      if (buffer == nullptr) {
        add(StructureRule::Operands, fmt::format("phases[{}].transfers[{}].destination_tile", p, t),
            "tile {} has no receive buffer of tensor {} for phase {} of at least the {} bytes it receives",
            transfer.destination_tile, transfer.tensor.value, p, transfer.bytes);
      }
    }
  }

  const Schedule& schedule_;
  std::uint16_t tile_limit_ = 0;
  std::vector<StructureViolation> found_;
};

}  // namespace

// Because the Checker is a temporary, the rvalue overload of run applies.
std::vector<StructureViolation> check_structure(const Schedule& schedule) { return Checker(schedule).run(); }

std::string structure_line(const StructureViolation& violation) {
  return fmt::format("{}: {}", violation.path, violation.message);
}

// A value outside the enum, such as one cast from a stray byte, falls through the switch and gets
// "unknown".
std::string_view rule_name(StructureRule rule) noexcept {
  switch (rule) {
    case StructureRule::TileCount: return "tile count";
    case StructureRule::TileRange: return "tile range";
    case StructureRule::Sram: return "sram";
    case StructureRule::TransferSize: return "transfer size";
    case StructureRule::ExchangeWindow: return "exchange window";
    case StructureRule::Operands: return "operands";
  }
  return "unknown";
}

}  // namespace vorn_compiler
