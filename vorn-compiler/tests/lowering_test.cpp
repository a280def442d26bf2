// Schedule::lower_exchanges: empty phases, errors, address choice, the
// timeline of later slots, row_for and the log events.
#include "vorn_compiler/lowering/exchanges.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "exchange_schedule_fixture.hpp"
#include "reference_lowering.hpp"
#include "test_printing.hpp"
#include "vorn_exchange/program_builder.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_support/log.hpp"
#include "test_parts.hpp"

namespace vorn_compiler {
namespace {

using namespace vorn_compiler::testing;

using tests::exchange_schedule;
using vorn_exchange::ExchangeError;
using vorn_exchange::ExchangeRow;
using vorn_exchange::Topology;

// Builds a home allocation of one tensor on one tile. By default it is live from phase 0 until 1,
// so a test that needs a copy in later phases passes its own range.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t live_from = 0, std::uint64_t live_until = 1) {
  return Allocation{
      TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind{AllocationKind::Home{}}};
}

// Builds a receive buffer. `phase` is the exchange phase the buffer is tied to, and it is given
// apart from the live range. So a buffer can be tied to phase 0 yet stay live into phase 2, as in
// the source-region test.
Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::uint64_t phase, std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{TensorId{tensor},
                    tile,
                    address,
                    size,
                    live_from,
                    live_until,
                    AllocationKind{AllocationKind::ExchangeStaging{phase}}};
}

// Wraps a transfer list as one exchange phase, so cases can be written as a list of phases.
Phase exchange_phase(std::vector<Transfer> transfers) { return Phase{Phase::Exchange{std::move(transfers)}}; }

TEST(LowerExchanges, PhasesWithoutTransfersAndSchedulesWithoutExchanges) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Phase 0 computes and phase 1 exchanges nothing. Only the exchange phase yields an entry, and
  // the 1 in the expected value matches its position in the schedule.
  schedule.phases.push_back(Phase{Phase::Compute{OpId{0}, {}}});
  schedule.phases.push_back(exchange_phase({}));
  const auto lowered = schedule.lower_exchanges(tarsk());
  ASSERT_TRUE(lowered.has_value()) << fmt::format("{}", lowered.error());
  ASSERT_EQ(lowered->size(), 1u);
  EXPECT_EQ((*lowered)[0], (LoweredExchangePhase{1, {}, ExchangeCost{}}));

  // With only the compute phase left, the result is an empty vector rather than an error.
  schedule.phases.pop_back();
  EXPECT_EQ(schedule.lower_exchanges(tarsk()), std::vector<LoweredExchangePhase>{});

  // The tile check comes first, also without exchange phases.
  const Topology small = *Topology::from_list({0, 1, 2});
  EXPECT_EQ(schedule.lower_exchanges(small).error(), CompileError::graph("exchange topology has too few tiles"));
}

TEST(LowerExchanges, ReportsTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::function<void(Schedule&)> edit;
    CompileError expected;
  };
  // Returns an edit that erases every allocation of `tensor` on `tile`. It captures by value so
  // the lambda can outlive the call to drop.
  auto drop = [](std::uint64_t tensor, std::uint16_t tile) {
    return [=](Schedule& schedule) {
      std::erase_if(schedule.allocations,
                    [&](const Allocation& a) { return a.tensor == TensorId{tensor} && a.tile == tile; });
    };
  };
  // Each case starts from `exchange_schedule` of its transfers, optionally edited, and must fail
  // with exactly the listed error.
  const std::vector<Case> cases{
      {"invalid transfer", {transfer(3, 3, 0, 4)}, nullptr, CompileError::graph("invalid exchange transfer")},
      {"relay never reached",
       {transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)},
       [](Schedule& s) {
         // Turning every allocation, home copies included, into a receive buffer leaves no tile
         // holding tensor 0 beforehand. Tile 3 must then wait for tile 1 and tile 1 for tile 3,
         // which is reported as a cycle.
         for (Allocation& a : s.allocations) a.kind = AllocationKind{AllocationKind::ExchangeStaging{0}};
       },
       CompileError::graph("exchange staging dependencies contain a cycle")},
      {"whole words",
       {transfer(0, 1, 5, 6)},
       nullptr,
       CompileError::graph("tensor 5 exchange size is not whole words")},
      {"missing source",
       {transfer(0, 1, 2, 64)},
       [](Schedule& s) { s.allocations.front().size = 60; },
       CompileError::memory("missing source allocation for tensor 2 on tile 0")},
      {"missing staging",
       {transfer(0, 1, 2, 64), transfer(0, 4, 2, 64), transfer(0, 3, 2, 64)},
       [&](Schedule& s) {
         // Tiles 4 and 3 both lose their buffers. The expected error names tile 3, even though its
         // transfer is listed after the one to tile 4.
         drop(2, 4)(s);
         drop(2, 3)(s);
       },
       CompileError::memory("missing staging allocation for tensor 2 on tile 3")},
      {"too many words", {transfer(0, 1, 0, 4 * 4149)}, nullptr, ExchangeError::count(4149)},
      {"tile outside the topology", {transfer(0, 1472, 0, 4)}, nullptr, ExchangeError::tile(1472)},
  };
  // Each case gets a fresh schedule, so one case's edit never leaks into the next.
  for (const Case& c : cases) {
    Schedule schedule = exchange_schedule(c.transfers);
    if (c.edit) c.edit(schedule);
    const auto lowered = schedule.lower_exchanges(tarsk());
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error(), c.expected) << c.name << ": " << fmt::format("{}", lowered.error());
  }
}

// The sender's send word carries the word address it reads from.
std::uint32_t sent_from(const LoweredExchangeGroup& group) {
  // Finds the first word whose top five bits match the send pattern. Bits 3 to 20 hold a word
  // address, and multiplying by 4 gives bytes. The function returns 0 when no word matches.
  for (std::uint32_t word : group.sender) {
    if ((word & 0xF8000000u) == 0x78000000u) return ((word >> 3) & 0x3FFFFu) * 4;
  }
  return 0;
}

// The receiver's first PIC delay carries the receive window address.
std::uint32_t received_at(const ExchangeRow& row) {
  for (std::uint32_t word : row) {
    // Finds the first word whose top six bits match the delay pattern. Its low 13 bits are a word
    // offset from 0x50000, so an offset of 0x800 gives 0x52000.
    if ((word & 0xFC000000u) == 0x60000000u) return 0x50000 + (word & 0x1FFFu) * 4;
  }
  return 0;
}

// Regions smaller than the bytes sent are never read from or written to: a
// tile that received 4 bytes of tensor 0 in phase 0 and sends 64 in phase 1
// would otherwise send the 60 bytes that follow its buffer.
TEST(LowerExchanges, SourceRegionsMustHoldTheWholeSend) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Phase 0 sends 4 bytes of tensor 0 to tile 1. Phase 1 sends 64 bytes of it from tile 1 onward,
  // and tile 1's only copy is the 4-byte buffer, live until 2.
  schedule.phases = {exchange_phase({transfer(0, 1, 0, 4)}), exchange_phase({transfer(1, 2, 0, 64)})};
  schedule.allocations = {home(0, 0, 0x62000, 64, 0, 2), staging(0, 1, 0x52000, 4, 0, 0, 2),
                          staging(0, 2, 0x53000, 64, 1, 1, 2)};
  EXPECT_EQ(schedule.lower_exchanges(tarsk()).error(),
            CompileError::memory("missing source allocation for tensor 0 on tile 1"));

  // With a home copy large enough, that copy is sent.
  schedule.allocations.push_back(home(0, 1, 0x64000, 64, 0, 2));
  const auto lowered = schedule.lower_exchanges(tarsk());
  ASSERT_TRUE(lowered.has_value()) << fmt::format("{}", lowered.error());
  // Entry 1 is the second exchange phase. Its single group is tile 1's send, which now reads from
  // the 64-byte home copy.
  EXPECT_EQ(sent_from((*lowered)[1].epochs[0].groups[0]), 0x64000u);
}

// A tile that held the tensor before the phase is ready in the first slot, so
// it never sends from a buffer of this phase, which may not be filled yet.
TEST(LowerExchanges, HoldersNeverSendFromThisPhasesBuffer) {
  // Both transfers are in one phase, so tile 1 is sending tensor 0 in the same phase it receives
  // it.
  Schedule schedule = exchange_schedule(std::vector<Transfer>{transfer(0, 1, 0, 64), transfer(1, 2, 0, 64)});
  // Removes tile 1's home copy, then adds one that is too small, so only this phase's receive
  // buffer could hold the 64 bytes.
  std::erase_if(schedule.allocations, [](const Allocation& a) { return a.tile == 1 && a.kind.is_home(); });
  schedule.allocations.push_back(home(0, 1, 0x64000, 4));
  EXPECT_EQ(schedule.lower_exchanges(tarsk()).error(),
            CompileError::memory("missing source allocation for tensor 0 on tile 1"));

  // A second home copy of 64 bytes exists alongside the 4-byte one. Tile 1 must send from it, not
  // from its receive buffer.
  schedule.allocations.push_back(home(0, 1, 0x66000, 64));
  const auto lowered = schedule.lower_exchanges(tarsk());
  ASSERT_TRUE(lowered.has_value()) << fmt::format("{}", lowered.error());
  for (const LoweredExchangeGroup& group : (*lowered)[0].epochs[0].groups) {
    if (group.source_tile == 1) {
      EXPECT_EQ(sent_from(group), 0x66000u);
    }
  }
}

TEST(LowerExchanges, ReceiveBuffersMustHoldTheWholeSendInsideTheWindow) {
  struct Case {
    const char* name;
    // The receive window runs from 0x50000 to 0x58000. 0x57FC0 + 64 ends exactly at 0x58000 and is
    // accepted. 0x57FF0 + 64 = 0x58030 runs past it and is rejected with the buffer's start
    // address.
    std::vector<Allocation> buffers;  // of tensor 0 on tile 1
    std::optional<std::uint32_t> received_at;
    std::optional<CompileError> error;
  };
  const std::vector<Case> cases{
      {"a small buffer is passed over",
       {staging(0, 1, 0x52000, 4, 0, 0, 1), staging(0, 1, 0x53000, 64, 0, 0, 1)},
       0x53000,
       std::nullopt},
      {"only small buffers",
       {staging(0, 1, 0x52000, 60, 0, 0, 1)},
       std::nullopt,
       CompileError::memory("missing staging allocation for tensor 0 on tile 1")},
      {"ends at the window's end", {staging(0, 1, 0x57FC0, 64, 0, 0, 1)}, 0x57FC0, std::nullopt},
      {"runs past the window", {staging(0, 1, 0x57FF0, 64, 0, 0, 1)}, std::nullopt, ExchangeError::address(0x57FF0)},
      {"starts outside the window",
       {staging(0, 1, 0x58000, 64, 0, 0, 1)},
       std::nullopt,
       ExchangeError::address(0x58000)},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.phases = {exchange_phase({transfer(0, 1, 0, 64)})};
    // Each case has only its listed buffers on tile 1, plus one 64-byte home copy on tile 0 to
    // send from.
    schedule.allocations = c.buffers;
    schedule.allocations.push_back(home(0, 0, 0x62000, 64));
    const auto lowered = schedule.lower_exchanges(tarsk());
    if (c.error) {
      ASSERT_FALSE(lowered.has_value()) << c.name;
      EXPECT_EQ(lowered.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(lowered.has_value()) << c.name << ": " << fmt::format("{}", lowered.error());
      EXPECT_EQ(received_at((*lowered)[0].epochs[0].groups[0].receivers[0]), *c.received_at) << c.name;
    }
  }
}

// 1 -> 2 conflicts with both 0 -> 1 and 2 -> 3 and takes the first slot
// alone, as a point-to-point plan; the other two share the second slot, as
// multicast plans moved one cycle past the first slot's last event.
TEST(LowerExchanges, LaterSlotsAreShiftedMulticastPlans) {
  // Tensors 0, 1 and 2 move 0 -> 1, 2 -> 3 and 1 -> 2, all 64 bytes, which is 16 words.
  const Schedule schedule =
      exchange_schedule(std::vector<Transfer>{transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)});
  const auto lowered = schedule.lower_exchanges(tarsk());
  ASSERT_TRUE(lowered.has_value()) << fmt::format("{}", lowered.error());
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  // The group order follows the slots: tile 1 alone first, then tiles 0 and 2.
  ASSERT_EQ(epoch.groups.size(), 3u);
  EXPECT_EQ(epoch.groups[0].source_tile, 1);
  EXPECT_EQ(epoch.groups[1].source_tile, 0);
  EXPECT_EQ(epoch.groups[2].source_tile, 2);

  // The first slot is rebuilt as a plain point-to-point plan. Its end is the later of the sender's
  // last event and the lowered receiver row's last event.
  const vorn_exchange::Plan first = *tarsk().point_to_point(1, 2, 16);
  const std::uint32_t first_end = std::max(*vorn_exchange::plan_event_cycles(first.sender),
                                           *vorn_exchange::plan_event_cycles(epoch.groups[0].receivers[0]));
  const std::uint16_t later_tiles[2][2] = {{0, 1}, {2, 3}};
  std::uint32_t horizon = first_end;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::uint16_t destination[] = {later_tiles[i][1]};
    // Each later group is rebuilt as a one-destination multicast plan. It is moved to start one
    // cycle after first_end and patched with the home and receive addresses both groups share,
    // 0x62000 and 0x52000.
    vorn_exchange::MulticastPlan plan = *tarsk().multicast(later_tiles[i][0], destination, 16, 0);
    ASSERT_TRUE(vorn_exchange::offset_plan(plan.sender, first_end + 1).has_value());
    ASSERT_TRUE(vorn_exchange::offset_plan(plan.receivers[0], first_end + 1).has_value());
    ASSERT_TRUE(vorn_exchange::patch_sender_address(plan.sender, 0x62000).has_value());
    ASSERT_TRUE(vorn_exchange::patch_receiver_address(plan.receivers[0], 0x52000).has_value());
    EXPECT_EQ(epoch.groups[1 + i].sender, plan.sender);
    EXPECT_EQ(epoch.groups[1 + i].receivers, plan.receivers);
    // The phase's horizon is the latest event of any plan. It starts at first_end, so a later slot
    // can only extend it.
    horizon = std::max({horizon, *vorn_exchange::plan_event_cycles(plan.sender),
                        *vorn_exchange::plan_event_cycles(plan.receivers[0])});
  }
  // The phase cost carries the horizon as its cycle estimate, and it equals the single epoch's
  // cost.
  EXPECT_EQ((*lowered)[0].cost.estimated_cycles, horizon);
  EXPECT_EQ((*lowered)[0].cost, epoch.cost);
  // Every taking-part tile's program spans the whole phase.
  for (const auto& [tile, program] : epoch.tile_rows) EXPECT_EQ(*vorn_exchange::plan_event_cycles(program), horizon);
}

TEST(LowerExchanges, RowForGivesTheTilesProgramOrTheIdleRow) {
  const Schedule schedule = exchange_schedule(std::vector<Transfer>{transfer(0, 1, 0, 64), transfer(1, 2, 2, 64)});
  const auto lowered = schedule.lower_exchanges(tarsk());
  ASSERT_TRUE(lowered.has_value()) << fmt::format("{}", lowered.error());
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  // Tile 7 takes part in no transfer, so row_for returns this fixed nine-word row, which has no
  // timed events.
  const std::vector<std::uint32_t> idle{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(epoch.row_for(7), idle);
  EXPECT_EQ(*vorn_exchange::plan_event_cycles(epoch.row_for(7)), 0u);
  // Tile 1 sends and receives, so its row is the composed program stored in tile_rows, framed by
  // the entry and return words.
  const auto program = epoch.row_for(1);
  EXPECT_EQ(program, epoch.tile_rows.at(1));
  EXPECT_EQ(program.front(), vorn_exchange::ENTRY_WORD);
  EXPECT_EQ(program.back(), vorn_exchange::RETURN_WORD);
}

class LineRecordingSink final : public vorn_support::log::Sink {
 public:
  // Accepts events of every level, but only for the vorn_compiler target, so other components'
  // logging is not recorded.
  [[nodiscard]] bool enabled(vorn_support::log::Level, vorn_support::log::Target target) const noexcept override {
    return target == vorn_support::log::Target::vorn_compiler;
  }
  void emit(const vorn_support::log::Event& event) override {
    // Each event becomes one line: the message, then " name=value" for each field in order. The
    // tests match this text directly.
    std::string line(event.message);
    for (const auto& field : event.fields) line += fmt::format(" {}={}", field.name, field.value);
    // The mutex guards lines_ so that emit and lines can be called from different threads.
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const lines() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(LowerExchanges, EmitsOneRowEventPerGroupAndOneProgramEventPerPhase) {
  // Both transfers send tensor 0 from tile 0, so they form one multicast group. The empty phase
  // that follows adds a second phase with no transfers.
  Schedule schedule = exchange_schedule(std::vector<Transfer>{transfer(0, 1, 0, 4), transfer(0, 2, 0, 4)});
  schedule.phases.push_back(exchange_phase({}));
  LineRecordingSink sink;
  {
    // The sink is installed only inside this block, so the lines are read after it is removed
    // again.
    const vorn_support::log::ScopedSink installed(sink);
    ASSERT_TRUE(schedule.lower_exchanges(tarsk()).has_value());
  }
  const auto lines = sink.lines();
  // The four lines are one row event for the group, one program event for each of the two phases,
  // and one summary line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(
      lines[0].starts_with("lowered multicast rows source=0 destinations=[1, 2] "
                           "destination_addresses=[335872, 335872] sender=["))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("composed exchange programs horizon=")) << lines[1];
  // The empty exchange phase still emits its program event, with a zero horizon and no tile rows.
  EXPECT_EQ(lines[2], "composed exchange programs horizon=0 tile_rows={}");
  EXPECT_EQ(lines[3], "lowered exchange schedule phases=2 launches=1");
}

// Random schedules of a few phases, with home copies and receive buffers
// that are sometimes missing, too small, doubled, live into later phases or
// close to the end of the window: the lowering gives exactly what the plain
// rendering gives, results and errors alike.
TEST(LowerExchanges, EqualsThePlainRenderingOnRandomSchedules) {
  // A fixed seed makes every iteration repeatable. draw includes both of its bounds.
  std::mt19937_64 rng(0x5EED0003);
  auto draw = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng);
  };
  std::map<std::string, int> outcomes;
  for (int iteration = 0; iteration < 1000; ++iteration) {
    Schedule schedule;
    const auto tiles = static_cast<std::uint16_t>(draw(2, 20));
    const std::uint64_t tensors = draw(1, 6);
    schedule.tile_count = tiles;
    const std::uint64_t phase_count = draw(1, 4);
    for (std::uint64_t p = 0; p < phase_count; ++p) {
      // About three phases in ten are compute phases with no commands.
      if (draw(0, 9) < 3) {
        schedule.phases.push_back(Phase{Phase::Compute{OpId{p}, {}}});
        continue;
      }
      std::vector<Transfer> transfers;
      for (std::uint64_t n = draw(0, 16); n > 0; --n) {
        const auto source = static_cast<std::uint16_t>(draw(0, tiles - 1u));
        auto destination = static_cast<std::uint16_t>(draw(0, tiles - 1u));
        // A transfer to its own tile is kept once in 31 draws. Otherwise the destination becomes
        // the next tile, wrapping to 0.
        if (destination == source && draw(0, 30) != 0) destination = static_cast<std::uint16_t>((source + 1) % tiles);
        const std::uint32_t sizes[] = {4, 8, 64, 260, 6};
        // The 6-byte size, which is not whole words, is drawn once in 151 transfers. Otherwise one
        // of 4, 8, 64 or 260 bytes is used.
        const std::uint32_t bytes = draw(0, 150) == 0 ? sizes[4] : sizes[draw(0, 3)];
        const TensorId tensor{draw(0, tensors - 1)};
        const bool repeat = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) {
          return t.destination_tile == destination && t.tensor == tensor;
        });
        // A second transfer of the same tensor to the same destination is kept once in 21 draws.
        if (repeat && draw(0, 20) != 0) continue;
        transfers.push_back(Transfer{source, destination, tensor, bytes});
        // Receive buffers of this phase on the destination: none, one or two.
        for (std::uint64_t b = draw(0, 40) == 0 ? 0 : draw(1, 2); b > 0; --b) {
          // In one draw of 9, the buffer is shortened by either 0 or 4 bytes. So the draw
          // sometimes still gives a full-size buffer.
          const std::uint32_t size = draw(0, 8) == 0 ? bytes - 4 * static_cast<std::uint32_t>(draw(0, 1)) : bytes;
          // In one draw of 21, the buffer starts 16 to 320 bytes below 0x58000, where a 64- or
          // 260-byte send can run past the window. Otherwise it starts at 0x50000 plus a multiple
          // of 0x100, up to 0x53C00.
          const std::uint32_t address = draw(0, 20) == 0 ? 0x58000 - 16 * static_cast<std::uint32_t>(draw(1, 20))
                                                         : 0x50000 + 0x100 * static_cast<std::uint32_t>(draw(0, 60));
          schedule.allocations.push_back(staging(tensor.value, destination, address, size, p, p, p + draw(1, 3)));
        }
      }
      schedule.phases.push_back(exchange_phase(std::move(transfers)));
    }
    // Home copies of some tensors on some tiles.
    for (std::uint64_t tensor = 0; tensor < tensors; ++tensor) {
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        // Each tensor gets a home copy on a tile 19 times in 20. The copy is live from phase 0
        // until a drawn phase between 0 and 5.
        if (draw(0, 19) != 0) {
          const std::uint32_t sizes[] = {4, 64, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};
          schedule.allocations.push_back(home(tensor, tile, 0x60000 + 0x400 * static_cast<std::uint32_t>(draw(0, 100)),
                                              sizes[draw(0, 9)], 0, draw(0, 5)));
        }
      }
    }
    // Every other schedule keeps its receive buffers in transfer order, as
    // planners list them.
    if (iteration % 2 == 0) std::shuffle(schedule.allocations.begin(), schedule.allocations.end(), rng);

    const auto expected = reference::lower_exchanges(schedule, tarsk());
    const auto lowered = schedule.lower_exchanges(tarsk());
    ASSERT_EQ(lowered, expected) << "iteration " << iteration;
    // Failures are grouped by the first 24 characters of their text, so each kind of error counts
    // as one outcome.
    ++outcomes[expected ? std::string("ok") : fmt::format("{}", expected.error()).substr(0, 24)];
  }
  // Successes and the main failures all occurred.
  EXPECT_GT(outcomes["ok"], 150) << fmt::format("{}", outcomes);
  EXPECT_GE(outcomes.size(), 8u) << fmt::format("{}", outcomes);
}

}  // namespace
}  // namespace vorn_compiler
