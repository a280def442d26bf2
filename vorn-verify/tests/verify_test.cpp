/*
 * Checks the exchange verifier end to end on schedules made by hand (single exchanges, a relay, a
 * ring, all-to-all), compiled encoders and GEMM, MLP and attention plans, each lowered onto the
 * tarsk topology and expected to be proven. Lowered keeps a schedule together with its lowered
 * phases and picks one phase whose first epoch the fault cases edit; StreamLayout is recomputed
 * from the words after each edit. Faults change single instruction words or rebuild whole tile
 * streams from timed pieces with compose, and each must be reported with its violation kind. Other
 * tests require the lowered phases to match the schedule's exchange phases, and require the
 * verifier to cap the stored violations while still counting every one.
 */
#include "vorn_verify/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn_compiler/compile/compile.hpp"
#include "vorn_compiler/lowering/exchanges.hpp"
#include "vorn_compiler/model/encoder.hpp"
#include "vorn_compiler/planners/attention.hpp"
#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_compiler/planners/gemm_tuning.hpp"
#include "vorn_compiler/planners/mlp.hpp"
#include "vorn_exchange/decode.hpp"
#include "vorn_exchange/disassemble.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/words.hpp"

namespace vorn_verify {
namespace {

using namespace vorn_compiler;
using vorn_exchange::Topology;

// Unwraps a Result or throws with its formatted error, so a builder that fails ends its test with
// the planner's message.
template <typename T>
T require(Result<T> result) {
  if (!result) throw std::runtime_error(fmt::format("{}", result.error()));
  return std::move(*result);
}

// Arguments follow Allocation's field order: tensor, tile, address, size, live_from, live_until,
// kind.
Allocation region(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                  std::uint64_t live_from, std::uint64_t live_until, AllocationKind kind) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, kind};
}
AllocationKind home() { return AllocationKind{AllocationKind::Home{}}; }
AllocationKind staged(std::uint64_t phase) { return AllocationKind{AllocationKind::ExchangeStaging{phase}}; }

// One exchange phase; every tensor t lives at home on its source tiles at
// 0x62000 + 0x4000 t and is staged on each destination at 0x50000 + 0x400 t.
Schedule exchange_schedule(std::vector<Transfer> transfers, std::uint16_t tiles = 16) {
  // Each tensor gets one home per source tile and one staging buffer per destination tile, sized
  // by the first transfer seen for it and live for phases 0..1; for example tensor 2 sits at home
  // at 0x6A000 and is staged at 0x50800.
  Schedule schedule;
  schedule.tile_count = tiles;
  for (const Transfer& t : transfers) {
    const auto tensor = static_cast<std::uint32_t>(t.tensor.value);
    const auto has = [&](std::uint16_t tile, bool is_home) {
      return std::any_of(schedule.allocations.begin(), schedule.allocations.end(), [&](const Allocation& a) {
        return a.tensor == t.tensor && a.tile == tile && a.kind.is_home() == is_home;
      });
    };
    // Deduplicated, so a tensor fanned out to several destinations keeps one home on its source.
    if (!has(t.source_tile, true)) {
      schedule.allocations.push_back(region(tensor, t.source_tile, 0x62000 + 0x4000 * tensor, t.bytes, 0, 1, home()));
    }
    // Likewise, one staging buffer per destination tile, even if two transfers bring it the same
    // tensor.
    if (!has(t.destination_tile, false)) {
      schedule.allocations.push_back(
          region(tensor, t.destination_tile, 0x50000 + 0x400 * tensor, t.bytes, 0, 1, staged(0)));
    }
  }
  // The transfers are moved in only after the loop, which reads them through the reference t.
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  return schedule;
}

// Tile 3 sends tensor 0 to tile 1, which relays it on to tile 5.
Schedule relay_schedule(std::uint32_t bytes) {
  // Tile 1 holds tensor 0 only in a receive buffer, so its onward transfer to tile 5 must send the
  // data it has just received.
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.allocations = {region(0, 3, 0x62000, bytes, 0, 1, home()), region(0, 1, 0x50400, bytes, 0, 1, staged(0)),
                          region(0, 5, 0x50800, bytes, 0, 1, staged(0))};
  schedule.phases.push_back(
      Phase{Phase::Exchange{{Transfer{3, 1, TensorId{0}, bytes}, Transfer{1, 5, TensorId{0}, bytes}}}});
  return schedule;
}

// Every tile s sends its 4-byte tensor s to every other tile; destination d stages tensor s at
// 0x50000 + 4s, a separate slot per sender. With 64 tiles that is 64 * 63 = 4032 transfers in one
// phase.
Schedule all_to_all(std::uint16_t tiles) {
  std::vector<Transfer> transfers;
  Schedule schedule;
  schedule.tile_count = tiles;
  for (std::uint16_t s = 0; s < tiles; ++s) {
    schedule.allocations.push_back(region(s, s, 0x62000, 4, 0, 1, home()));
    for (std::uint16_t d = 0; d < tiles; ++d) {
      if (d == s) continue;
      transfers.push_back(Transfer{s, d, TensorId{s}, 4});
      schedule.allocations.push_back(region(s, d, 0x50000 + 4u * s, 4, 0, 1, staged(0)));
    }
  }
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  return schedule;
}

// Runs the full compiler on the encoder graph with only the tile count changed from the default
// options.
Schedule encoder(EncoderConfig config, std::uint16_t tiles) {
  CompilerOptions options;
  options.tile_count = tiles;
  return require(compile(require(encoder_graph(config)), options));
}

Schedule gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t tiles, GemmDataType type) {
  // The values 32 and 64 are passed both to the tuning helper and to the config, so the chosen row
  // block fits the config it is used in.
  const std::uint16_t row_block = choose_gemm_row_block(rows, 32, columns, 64, tiles).value();
  return require(plan_blocked_gemm(
                     BlockedGemmConfig{rows, inner, columns, 64, 32, row_block, tiles, 0xa0000, 0xe8000, type}))
      .schedule;
}

Schedule attention_plan(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden, std::uint16_t query_rows) {
  // Only batch, sequence length, hidden size and query block rows vary; every plan is made for
  // 1472 tiles and data at 0xA0000..0xE8000.
  return require(attention::plan_flash_attention(attention::FlashAttentionConfig{.batch_size = batch,
                                                                                 .sequence_length = sequence,
                                                                                 .hidden_size = hidden,
                                                                                 .attention_heads = 16,
                                                                                 .query_block_rows = query_rows,
                                                                                 .key_block_rows = 0,
                                                                                 .tile_count = 1472,
                                                                                 .data_base = 0xA0000,
                                                                                 .data_limit = 0xE8000}))
      .schedule;
}

// Prints the full count but at most the first ten violations, to keep failure messages short.
std::string describe(const ExchangeVerification& result) {
  std::string out = fmt::format("{} violations", result.violation_count);
  for (std::size_t i = 0; i < std::min<std::size_t>(result.violations.size(), 10); ++i) {
    out += fmt::format("\n  {}", result.violations[i]);
  }
  return out;
}

struct Workload {
  const char* name;
  std::function<Schedule()> build;
};

// Each workload is lowered and verified; any violation fails it, with the first few printed.
TEST(VerifyExchanges, LoweringsOfEveryWorkloadVerifyClean) {
  const Topology topology = Topology::tarsk();
  std::vector<Workload> workloads = {
      {"default encoder", [] { return encoder(EncoderConfig::default_config(), 64); }},
      {"encoder 64/128/512 on 256 tiles", [] { return encoder(EncoderConfig{64, 128, 8, 512}, 256); }},
      {"relay", [] { return relay_schedule(256); }},
      {"ring of 16",
       [] {
         std::vector<Transfer> ring;
         // Tile s sends tensor s to tile (s + 1) % 16, so tile 15 closes the ring by sending to
         // tile 0.
         for (std::uint16_t s = 0; s < 16; ++s)
           ring.push_back({s, static_cast<std::uint16_t>((s + 1) % 16), TensorId{s}, 4});
         return exchange_schedule(ring);
       }},
      {"all-to-all of 64", [] { return all_to_all(64); }},
      {"GEMM 128^3 F32", [] { return gemm(128, 128, 128, 1472, GemmDataType::F32); }},
      {"GEMM 200x128x256 F16 on 60 tiles", [] { return gemm(200, 128, 256, 60, GemmDataType::F16); }},
      {"GEMM 256x192x320 on 9 tiles (several waves)", [] { return gemm(256, 192, 320, 9, GemmDataType::F32); }},
      {"MLP 3 layers on 32 tiles",
       [] {
         return require(mlp::plan_blocked_mlp(
                            mlp::BlockedMlpConfig{64, 256, 3, 64, 64, 64, 32, 0xa0000, 0xe8000, GemmDataType::F32}))
             .schedule;
       }},
      {"encoder 512/1024/4096 on 1472 tiles", [] { return encoder(EncoderConfig{512, 1024, 16, 4096}, 1472); }},
      {"attention 8x256x1024 automatic blocks", [] { return attention_plan(8, 256, 1024, 0); }},
      {"attention 1x1024x1152 striped keys", [] { return attention_plan(1, 1024, 1152, 0); }},
  };
  // The sharding scenario of the attention planner: three widths, three batches.
  for (const std::uint16_t hidden : std::array<std::uint16_t, 3>{768, 1024, 1152}) {
    for (const std::uint16_t batch : std::array<std::uint16_t, 3>{1, 2, 5}) {
      // Captured by value: the loop variables are gone by the time build runs, in the loop below.
      workloads.push_back({"attention sharding scenario", [=] { return attention_plan(batch, 128, hidden, 16); }});
    }
  }
  for (const Workload& w : workloads) {
    const Schedule schedule = w.build();
    const auto lowered = schedule.lower_exchanges(topology);
    // A lowering failure stops this test with the lowerer's error, before the verifier runs on
    // nothing.
    ASSERT_TRUE(lowered) << w.name << ": " << fmt::format("{}", lowered.error());
    const ExchangeVerification result = verify_exchanges(schedule, *lowered, topology);
    EXPECT_TRUE(result.proven()) << w.name << ": " << describe(result);
    // The verifier reports one checked phase for each lowered phase, so none was skipped.
    EXPECT_EQ(result.phases, lowered->size()) << w.name;
  }
}

// ---------------------------------------------------------------------------
// Planted faults: each edits a real lowered epoch and must be reported with
// its kind.

using vorn_exchange::Instruction;
using vorn_exchange::Opcode;
using vorn_exchange::StreamLayout;

// Owns the schedule and its lowering together, so a fault can edit the words and still verify
// against the schedule they came from.
struct Lowered {
  Schedule schedule;
  std::vector<LoweredExchangePhase> phases;
  // Index into phases, not into the schedule's phases.
  std::size_t phase = 0;  // the lowered phase the faults edit

  // Faults edit only the first epoch of the chosen phase.
  LoweredExchangeEpoch& epoch() { return phases[phase].epochs.front(); }
  // at() throws for a tile without a stream in this epoch.
  std::vector<std::uint32_t>& stream(std::uint16_t tile) { return epoch().tile_rows.at(tile); }
  // Laid out again from the current words on every call, so positions and cycles reflect earlier
  // edits; the logical tile is mapped to its physical tile first.
  [[nodiscard]] StreamLayout layout(std::uint16_t tile) {
    return vorn_exchange::layout_stream(stream(tile), *Topology::tarsk().physical(tile));
  }
};

// Lowers a schedule and picks its first phase with transfers (or `phase`).
Lowered lowered(Schedule schedule, std::optional<std::size_t> phase = std::nullopt) {
  Lowered out{std::move(schedule), {}, 0};
  out.phases = require(out.schedule.lower_exchanges(Topology::tarsk()));
  // An explicit phase is used as given, even if it has no epochs.
  if (phase) {
    out.phase = *phase;
  } else {
    while (out.phases[out.phase].epochs.empty()) ++out.phase;
  }
  return out;
}

void add_advance(std::uint32_t& word, std::int64_t delta) {
  // The sum is done in signed 64-bit, so a negative delta cannot wrap before the narrowing below.
  const auto advance = static_cast<std::int64_t>(vorn_exchange::instruction_advance(word)) + delta;
  // ASSERT fails the current test if the new advance does not fit the word; the function returns
  // early in that case.
  ASSERT_TRUE(vorn_exchange::set_instruction_advance(word, static_cast<std::uint32_t>(advance)));
}

// Dereferenced without a check; every tile these tests use is one the topology maps.
std::uint16_t physical(std::uint16_t tile) { return *Topology::tarsk().physical(tile); }

// The first group with at least `destinations` destinations.
const LoweredExchangeGroup& group_with(Lowered& l, std::size_t destinations) {
  // Groups are scanned in the epoch's order, so the result is the first one large enough, not the
  // largest.
  for (const auto& g : l.epoch().groups) {
    if (g.destination_tiles.size() >= destinations) return g;
  }
  throw std::runtime_error("no such group");
}

// A stream laid out from pieces placed at absolute cycles: each piece is a
// run of words whose first word starts at `start`.
struct Piece {
  std::uint64_t start;
  std::vector<std::uint32_t> words;
};
// Starts with the entry word and fills each gap with a delay; delay(n) takes n + 1 cycles, so a
// piece at cycle 15 after a cursor of 10 is preceded by delay(4). Pieces must come in order; after
// the last, a delay pads to the horizon before the return word.
std::vector<std::uint32_t> compose(std::vector<Piece> pieces, std::uint64_t horizon) {
  std::vector<std::uint32_t> out = {vorn_exchange::ENTRY_WORD};
  std::uint64_t cursor = 0;
  for (const Piece& p : pieces) {
    if (p.start < cursor) throw std::runtime_error("pieces overlap");
    if (p.start > cursor) out.push_back(vorn_exchange::delay(static_cast<std::uint32_t>(p.start - cursor - 1)));
    out.insert(out.end(), p.words.begin(), p.words.end());
    // The cursor moves past the cycles the piece's own words take, so the next gap is measured
    // from where this piece ends.
    cursor = p.start + *vorn_exchange::plan_event_cycles(p.words);
  }
  if (horizon > cursor) out.push_back(vorn_exchange::delay(static_cast<std::uint32_t>(horizon - cursor - 1)));
  out.push_back(vorn_exchange::RETURN_WORD);
  return out;
}

// A receive block's words with its selecting XPIC shortened to one cycle, so
// the piece starts at the block's first cycle.
Piece receive_piece(const std::vector<std::uint32_t>& stream, const vorn_exchange::ReceiveBlock& block) {
  // Copies the block's words [word, end_word) out of the stream.
  std::vector<std::uint32_t> words(stream.begin() + static_cast<std::ptrdiff_t>(block.word),
                                   stream.begin() + static_cast<std::ptrdiff_t>(block.end_word));
  // EXPECT rather than ASSERT because this function returns a value.
  EXPECT_TRUE(vorn_exchange::set_instruction_advance(words[0], 1));
  return {block.first_cycle, words};
}

Piece send_piece(const std::vector<std::uint32_t>& stream, const vorn_exchange::SendRun& run, std::uint64_t start) {
  // A run takes one word when its count equals its head count and two otherwise; the piece copies
  // just those words.
  const std::size_t words = run.count == run.head_count ? 1 : 2;
  return {start, std::vector<std::uint32_t>(stream.begin() + static_cast<std::ptrdiff_t>(run.word),
                                            stream.begin() + static_cast<std::ptrdiff_t>(run.word + words))};
}

// Tile 1 receives tensor 0 from tile 3 and tensor 1 from tile 5, in two slots
// (the groups share tile 1).
Schedule two_senders_schedule() {
  // Both senders share destination tile 1, so its two receives cannot happen at the same time.
  return exchange_schedule({Transfer{3, 1, TensorId{0}, 64}, Transfer{5, 1, TensorId{1}, 64}});
}

// Tile 1 holds tensor 0 at home up to phase 2 in its receive window; phase 1
// brings tensor 1 to it.
Schedule two_phase_schedule() {
  // Tensor 0 is staged on tile 1 at 0x50000 for phases 0..3, while tensor 1 arrives in phase 1 at
  // 0x50400; a phase-1 window moved to 0x50000 would overwrite live data.
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.allocations = {region(0, 0, 0x62000, 64, 0, 3, home()), region(0, 1, 0x50000, 64, 0, 3, staged(0)),
                          region(1, 2, 0x62000, 64, 0, 3, home()), region(1, 1, 0x50400, 64, 1, 2, staged(1))};
  schedule.phases.push_back(Phase{Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}}});
  schedule.phases.push_back(Phase{Phase::Exchange{{Transfer{2, 1, TensorId{1}, 64}}}});
  return schedule;
}

// base must give a lowering that verifies clean; plant then edits it, and expected must be among
// the reported kinds.
struct Fault {
  const char* name;
  std::function<Lowered()> base;
  std::function<void(Lowered&)> plant;
  ViolationKind expected;
};

// Each kind once, in the order first seen, so the tests can check for membership without counting.
std::vector<ViolationKind> kinds_of(const ExchangeVerification& result) {
  std::vector<ViolationKind> out;
  for (const auto& v : result.violations) {
    if (std::find(out.begin(), out.end(), v.kind) == out.end()) out.push_back(v.kind);
  }
  return out;
}

Lowered encoder_epoch() { return lowered(encoder(EncoderConfig::default_config(), 64)); }

// Shifts the delay before a tile's first send by `delta` cycles.
void shift_first_send(Lowered& l, std::int64_t delta) {
  // The first group's sender is the tile whose delay is shifted.
  const std::uint16_t tile = l.epoch().groups.front().source_tile;
  const StreamLayout layout = l.layout(tile);
  auto& words = l.stream(tile);
  // Walks back from the first send's word to the nearest Delay; the i-- > 0 form stops after index
  // 0 without wrapping.
  for (std::size_t i = layout.sends.front().word; i-- > 0;) {
    // add_advance returns void, so returning its call ends the search after the first delay found.
    if (vorn_exchange::decode(words[i]).opcode == Opcode::Delay) return add_advance(words[i], delta);
  }
  FAIL() << "no delay before the first send";
}

const std::vector<Fault>& faults() {
  // Static, so the table and its lambdas are built once and shared by every use of faults().
  static const std::vector<Fault> table = {
      {"a sender's delay one cycle long", encoder_epoch, [](Lowered& l) { shift_first_send(l, 1); },
       ViolationKind::Receives},
      {"a sender's delay one cycle short", encoder_epoch, [](Lowered& l) { shift_first_send(l, -1); },
       ViolationKind::Receives},
      {"a wrong selector", encoder_epoch,
       [](Lowered& l) {
         const auto& g = l.epoch().groups.front();
         const std::uint16_t tile = g.destination_tiles.front();
         auto& word = l.stream(tile)[l.layout(tile).receives.front().word];
         // Replaces the low 13 bits of the first receive's word with the physical id of tile 0, or
         // of tile 1 if the group's source is tile 0, so the selector names another tile.
         word = (word & ~0x1FFFu) | physical(static_cast<std::uint16_t>(g.source_tile == 0 ? 1 : 0));
       },
       ViolationKind::Receives},
      {"a wrong count", encoder_epoch,
       [](Lowered& l) {
         // One more word in the closing XPIC; one cycle less in the PIC
         // (closing XPIC first) or in the trailing delay (PIC first): the
         // block takes count + 1 words.
         const std::uint16_t tile = l.epoch().groups.front().destination_tiles.front();
         const auto block = l.layout(tile).receives.front();
         auto& words = l.stream(tile);
         const bool closing_first = vorn_exchange::decode(words[block.word + 1]).opcode == Opcode::Xpic;
         // Which word takes the extra cycle and which gives one up depends on which of the two
         // comes first after the selecting word.
         add_advance(words[closing_first ? block.word + 1 : block.word + 2], 1);
         add_advance(words[closing_first ? block.word + 2 : block.end_word - 1], -1);
         // Confirms the layout now reads one more word, so the fault really changed the count.
         ASSERT_EQ(l.layout(tile).receives.front().count, block.count + 1);
       },
       ViolationKind::Receives},
      {"a receive window moved onto live data", [] { return lowered(two_phase_schedule(), 1); },
       [](Lowered& l) {
         // Tile 1's only receive in phase 1 is tensor 1's block.
         auto& words = l.stream(1);
         const auto block = l.layout(1).receives.front();
         for (std::size_t i = block.word; i < block.end_word; ++i) {
           if (vorn_exchange::decode(words[i]).opcode == Opcode::Pic) words[i] &= ~0x1FFFu;  // window 0x50000
         }
       },
       ViolationKind::Addresses},
      {"a receive window moved past 0x58000", encoder_epoch,
       [](Lowered& l) {
         // Any group with a destination will do; its first destination's first receive block is
         // moved.
         const std::uint16_t tile = group_with(l, 1).destination_tiles.front();
         auto& words = l.stream(tile);
         const auto block = l.layout(tile).receives.front();
         for (std::size_t i = block.word; i < block.end_word; ++i) {
           if (vorn_exchange::decode(words[i]).opcode == Opcode::Pic) words[i] |= 0x1FFFu;  // window 0x57FFC
         }
       },
       ViolationKind::Addresses},
      {"a send with the wrong direction", [] { return lowered(exchange_schedule({Transfer{0, 1, TensorId{0}, 64}})); },
       [](Lowered& l) {
         // Tile 0 is the only sender, and it sends one run.
         auto& word = l.stream(0)[l.layout(0).sends.front().word];
         word ^= 3u;  // 1 <-> 2
       },
       ViolationKind::Receives},
      {"a dropped receiver",
       [] {
         // One tensor sent from tile 0 to three tiles, so the group has several destinations and
         // one can be dropped.
         return lowered(exchange_schedule(
             {Transfer{0, 1, TensorId{0}, 64}, Transfer{0, 2, TensorId{0}, 64}, Transfer{0, 9, TensorId{0}, 64}}));
       },
       [](Lowered& l) {
         // The block becomes one delay of the same length.
         const std::uint16_t tile = group_with(l, 2).destination_tiles.back();
         auto& words = l.stream(tile);
         const auto layout = l.layout(tile);
         const auto& block = layout.receives.front();
         // The cycle at which the selecting word began: its first cycle plus one less its advance,
         // for example 40 + 1 - 5 = 36.
         const std::uint64_t start = block.first_cycle + 1 - vorn_exchange::decode(words[block.word]).advance;
         words.erase(words.begin() + static_cast<std::ptrdiff_t>(block.word),
                     words.begin() + static_cast<std::ptrdiff_t>(block.end_word));
         // One delay spans from that start to the block's end; with an end of 60 that is
         // delay(23), 24 cycles, so the rest of the stream keeps its timing.
         words.insert(words.begin() + static_cast<std::ptrdiff_t>(block.word),
                      vorn_exchange::delay(static_cast<std::uint32_t>(block.end_cycle - start - 1)));
       },
       ViolationKind::Deliveries},
      {"a duplicated receiver", encoder_epoch,
       [](Lowered& l) {
         // An idle tile on the destination's row takes the first group's
         // words as if it were a destination too.
         const auto& g = l.epoch().groups.front();
         const std::uint16_t destination = g.destination_tiles.front();
         const auto source = l.layout(g.source_tile);
         const auto receiver = l.layout(destination);
         // Tiles below 64 are skipped; the encoder is compiled for 64 tiles.
         std::uint16_t extra = 64;
         std::int64_t arrival = -1;
         for (; extra < 1472; ++extra) {
           // The cycle at which the sender's first word reaches this tile's mux.
           arrival = static_cast<std::int64_t>(source.sends.front().start_cycle) +
                     vorn_exchange::time_to_mux(physical(g.source_tile), physical(extra));
           const bool same_row =
               vorn_exchange::receive_phase(physical(extra)) == vorn_exchange::receive_phase(physical(destination));
           // The tile must share the destination's receive phase, see the data at a cycle not
           // below zero, and have no stream yet.
           if (same_row && arrival >= 0 && !l.epoch().tile_rows.contains(extra)) break;
         }
         // Fails the fault if no tile among 64..1471 fits.
         ASSERT_LT(extra, 1472);
         Piece piece = receive_piece(l.stream(destination), receiver.receives.front());
         piece.start = static_cast<std::uint64_t>(arrival);
         // The new tile's stream has just the copied receive, placed at its arrival and padded to
         // the epoch's horizon.
         l.epoch().tile_rows[extra] = compose({piece}, l.epoch().cost.estimated_cycles);
       },
       ViolationKind::Deliveries},
      {"two receive blocks overlapping in time", [] { return lowered(two_senders_schedule()); },
       [](Lowered& l) {
         // Tile 1's second block moves to just after the first one's PIC, its
         // sender with it, so both are fed but the first is still busy.
         const auto layout = l.layout(1);
         // The first and second receive blocks of tile 1, from the two senders in the two slots.
         const auto& first = layout.receives[0];
         const auto& second = layout.receives[1];
         auto& words = l.stream(1);
         Piece one = receive_piece(words, first);
         // With the trailing delay cut to one cycle, the first piece ends right after its PIC, and
         // moved is that end.
         one.words.back() = vorn_exchange::delay(0);  // trailing delay of one cycle
         const std::uint64_t moved = one.start + *vorn_exchange::plan_event_cycles(one.words);
         Piece two = receive_piece(words, second);
         two.start = moved;
         const std::uint64_t horizon = l.epoch().cost.estimated_cycles;
         const std::uint16_t sender_tile = l.epoch().groups[1].source_tile;
         const auto send_layout = l.layout(sender_tile);
         // The second sender is timed to leave time_to_mux cycles before moved, so its data
         // reaches tile 1 just as the second block starts.
         const std::int64_t leaves =
             static_cast<std::int64_t>(moved) - vorn_exchange::time_to_mux(physical(sender_tile), physical(1));
         // A departure before cycle 1 would fall on the stream's entry word.
         ASSERT_GE(leaves, 1);
         l.stream(sender_tile) =
             compose({send_piece(l.stream(sender_tile), send_layout.sends.front(), static_cast<std::uint64_t>(leaves))},
                     horizon);
         // Both streams are rebuilt to the old horizon, so only the overlap in time differs from a
         // clean epoch.
         l.stream(1) = compose({one, two}, horizon);
       },
       ViolationKind::Exclusivity},
      {"a relay that sends before its data arrived", [] { return lowered(relay_schedule(64)); },
       [](Lowered& l) {
         // Tile 1 forwards the tensor before its own receive, and tile 5
         // listens at the matching cycle.
         const std::uint64_t horizon = l.epoch().cost.estimated_cycles;
         const auto relay = l.layout(1);
         const auto end = l.layout(5);
         const std::int64_t mux = vorn_exchange::time_to_mux(physical(1), physical(5));
         // Tile 1 leaves as early as it can, but not before cycle 1; with a mux time of 3 it
         // leaves at cycle 1 and tile 5 listens at cycle 4.
         const std::int64_t leaves = std::max<std::int64_t>(1, 1 - mux);
         // Checks that the forward send ends before tile 1's own receive starts, so the data is
         // sent before it is there.
         ASSERT_LT(leaves + relay.sends.front().count, static_cast<std::int64_t>(relay.receives.front().first_cycle));
         Piece send = send_piece(l.stream(1), relay.sends.front(), static_cast<std::uint64_t>(leaves));
         Piece receive = receive_piece(l.stream(1), relay.receives.front());
         Piece onward = receive_piece(l.stream(5), end.receives.front());
         // Tile 5 listens at the cycle the early send reaches it, so only the order of events on
         // tile 1 is wrong.
         onward.start = static_cast<std::uint64_t>(leaves + mux);
         l.stream(1) = compose({send, receive}, horizon);
         l.stream(5) = compose({onward}, horizon);
       },
       ViolationKind::Relays},
      {"a send reading outside its allocation", encoder_epoch,
       [](Lowered& l) {
         const auto& g = l.epoch().groups.front();
         auto& word = l.stream(g.source_tile)[l.layout(g.source_tile).sends.front().word];
         // Only the 18-bit field at bit 3 changes; the other bits of the send word are kept.
         word = (word & ~(0x3FFFFu << 3)) | (0x3FF00u << 3);  // byte address 0xffc00
       },
       ViolationKind::Sources},
      {"a missing return word", encoder_epoch,
       [](Lowered& l) { l.stream(l.epoch().groups.front().source_tile).pop_back(); }, ViolationKind::Streams},
      {"a tile_rows entry for a tile that takes no part", encoder_epoch,
       [](Lowered& l) {
         // Narrowed to 32 bits for the delay; horizon - 1 makes the filler stream end on the
         // horizon like the others.
         const auto horizon = static_cast<std::uint32_t>(l.epoch().cost.estimated_cycles);
         // A well-formed stream for tile 300, which is in no group of this epoch.
         l.epoch().tile_rows[300] = {vorn_exchange::ENTRY_WORD, vorn_exchange::delay(horizon - 1),
                                     vorn_exchange::RETURN_WORD};
       },
       ViolationKind::Spans},
  };
  return table;
}

// Each case edits the list of lowered phases, not the words, and expects the kind named for it.
TEST(VerifyExchanges, LoweredPhasesMustMatchTheSchedulesExchangePhases) {
  struct Case {
    const char* name;
    std::function<void(Lowered&)> edit;
    ViolationKind expected;
  };
  const std::vector<Case> cases = {
      {"a phase left out", [](Lowered& l) { l.phases.erase(l.phases.begin()); }, ViolationKind::Deliveries},
      {"a phase lowered twice", [](Lowered& l) { l.phases.push_back(l.phases.front()); }, ViolationKind::Deliveries},
      {"a compute phase lowered", [](Lowered& l) { l.phases.front().phase = 0; }, ViolationKind::Deliveries},
      {"a phase without its epoch", [](Lowered& l) { l.phases.front().epochs.clear(); }, ViolationKind::Spans},
      {"a phase cost unlike its epoch's", [](Lowered& l) { ++l.phases.front().cost.payload_words; },
       ViolationKind::Spans},
      {"an epoch whose horizon is one short",
       [](Lowered& l) { --l.phases.front().epochs.front().cost.estimated_cycles; }, ViolationKind::Spans},
  };
  for (const Case& c : cases) {
    Lowered l = encoder_epoch();
    // The encoder's phase 0 is a compute phase, so setting a lowered phase's index to 0 names a
    // phase that is no exchange.
    ASSERT_FALSE(l.schedule.phases[0].is_exchange());
    c.edit(l);
    const auto kinds = kinds_of(verify_exchanges(l.schedule, l.phases, Topology::tarsk()));
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), c.expected), kinds.end()) << c.name;
  }
}

TEST(VerifyExchanges, KeepsTheFirstViolationsAndCountsAll) {
  Lowered l = lowered(all_to_all(16));
  // Sixteen tiles each lose their last word, so every stream breaks the same rule once.
  for (auto& [tile, words] : l.epoch().tile_rows) words.pop_back();  // every return word
  const auto all = verify_exchanges(l.schedule, l.phases, Topology::tarsk());
  // A limit of 3 keeps only the first three violations but still counts all sixteen.
  const auto few = verify_exchanges(l.schedule, l.phases, Topology::tarsk(), VerifyOptions{3});
  EXPECT_EQ(all.violation_count, 16u);
  EXPECT_EQ(few.violation_count, 16u);
  ASSERT_EQ(few.violations.size(), 3u);
  // The stored violations are the first ones in the same order as the full run's.
  EXPECT_EQ(few.violations[2], all.violations[2]);
  EXPECT_EQ(all.violations[0].kind, ViolationKind::Streams);
  EXPECT_TRUE(all.violations[0].message.ends_with(": the stream does not end with the return word"))
      << all.violations[0].message;
}

TEST(VerifyExchanges, PlantedFaultsAreReportedWithTheirKind) {
  for (const Fault& fault : faults()) {
    Lowered l = fault.base();
    // The base must be proven first, so any violation after the plant comes from the planted
    // fault.
    ASSERT_TRUE(verify_exchanges(l.schedule, l.phases, Topology::tarsk()).proven()) << fault.name << " (unplanted)";
    fault.plant(l);
    const ExchangeVerification result = verify_exchanges(l.schedule, l.phases, Topology::tarsk());
    const auto kinds = kinds_of(result);
    // Other kinds may also be reported; only the expected one must be among them.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), fault.expected), kinds.end())
        << fault.name << ": expected " << kind_name(fault.expected) << ", got " << describe(result);
  }
}

}  // namespace
}  // namespace vorn_verify
