// The trace-event form and the board view's data on real plans: the default
// encoder and a 1024^3 GEMM over the whole board, plus the cost model and
// the clock on small hand-built schedules.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "vorn_json/json.hpp"
#include "vorn_support/output.hpp"
#include "vorn_view/board_view.hpp"
#include "vorn_view/trace.hpp"
#include "vorn_compiler/compile.hpp"
#include "vorn_compiler/encoder.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"

namespace vorn_view {
namespace {

using namespace vorn_compiler;
using vorn_support::StringOutput;
using Json = nlohmann::ordered_json;

// A schedule paired with its exchange phases, lowered for the tarsk board.
struct Lowered {
  Schedule schedule;
  std::vector<LoweredExchangePhase> exchanges;
};

// If lowering fails, the test records the failure and goes on with no exchanges.
Lowered lowered(Schedule schedule) {
  auto exchanges = schedule.lower_exchanges(vorn_exchange::Topology::tarsk());
  EXPECT_TRUE(exchanges.has_value());
  return Lowered{std::move(schedule), exchanges.value_or(std::vector<LoweredExchangePhase>{})};
}

Lowered encoder() { return lowered(*compile(*encoder_graph(EncoderConfig{}), CompilerOptions::default_options())); }

Lowered gemm_1024() {
  BlockedGemmConfig config;
  config.rows = 1024;
  config.inner_dimension = 1024;
  config.columns = 1024;
  config.block_dimension = 64;
  config.inner_block_dimension = 32;
  // The whole board: the refusal test below reports 1472 tiles on it.
  config.tile_count = 1472;
  config.data_base = 0xa0000;
  config.data_limit = 0xe8000;
  // The row block comes from the tuning helper for these dimensions and the F32 type.
  config.row_block_dimension = *choose_gemm_row_block_for(1024, 32, 1024, 64, 1472, GemmDataType::F32);
  return lowered(plan_blocked_gemm(config)->schedule);
}

// Uses the default cost model unless one is given.
nlohmann::json trace_of(const Lowered& plan, const CostModel& model = {}) {
  StringOutput out;
  const auto written =
      write_trace(out, Workload{"test", {}}, plan.schedule, plan.exchanges, vorn_exchange::Topology::tarsk(), model);
  EXPECT_TRUE(written.has_value()) << written.error();
  // The plain parser: a trace event list is long, and the strict parser's
  // check for repeated keys slows down on long arrays.
  return nlohmann::json::parse(out.take());
}

using TrackKey = std::pair<std::int64_t, std::int64_t>;
// A slice's closed span [start, end] on the trace clock, with its phase argument.
struct Slice {
  std::int64_t start;
  std::int64_t end;
  std::int64_t phase;
};

// Checks the trace-event rules a viewer relies on and what the trace must
// show of `plan`. Slices are complete events (or begin/end pairs, which
// must match on one track); every flow starts and ends inside a slice on its
// track; tracks are named; phases do not overlap on the shared clock.
void check_trace(const nlohmann::json& trace, const Lowered& plan) {
  ASSERT_TRUE(trace.is_object());
  ASSERT_TRUE(trace.contains("traceEvents") && trace["traceEvents"].is_array());
  std::map<TrackKey, std::vector<Slice>> slices;
  std::map<TrackKey, std::vector<std::string>> open;
  std::set<TrackKey> named_threads;
  std::set<std::int64_t> named_processes;
  std::map<std::int64_t, std::vector<std::tuple<char, TrackKey, std::int64_t>>> flows;
  std::uint64_t compute_slices = 0;
  std::uint64_t exchange_slices = 0;
  for (const nlohmann::json& event : trace["traceEvents"]) {
    ASSERT_TRUE(event.contains("ph") && event["ph"].is_string()) << event.dump();
    const std::string ph = event["ph"];
    // Process metadata has no tid, so its track is (pid, -1), and only track.first is used for it.
    const TrackKey track{event.value("pid", -1), event.value("tid", -1)};
    if (ph == "M") {
      if (event["name"] == "thread_name") named_threads.insert(track);
      if (event["name"] == "process_name") named_processes.insert(track.first);
      continue;
    }
    ASSERT_TRUE(event["ts"].is_number_unsigned()) << event.dump();
    const std::int64_t ts = event["ts"];
    if (ph == "X") {
      ASSERT_TRUE(event["dur"].is_number_unsigned() && event["name"].is_string()) << event.dump();
      // The end is ts + dur, and the phase comes from the event's args.
      slices[track].push_back(Slice{ts, ts + event["dur"].get<std::int64_t>(), event["args"]["phase"]});
      (event["cat"] == "compute" ? compute_slices : exchange_slices) += 1;
    } else if (ph == "B") {
      // Begin/end pairs are kept as a stack per track, so each end closes the latest begin on the
      // same track.
      open[track].push_back(event["name"]);
    } else if (ph == "E") {
      ASSERT_FALSE(open[track].empty()) << "end without a begin: " << event.dump();
      open[track].pop_back();
    } else if (ph == "s" || ph == "f") {
      if (ph == "f") {
        EXPECT_EQ(event.value("bp", ""), "e") << event.dump();
      }
      // Both ends of a flow are gathered under its id, in document order.
      flows[event["id"]].emplace_back(ph[0], track, ts);
    } else {
      ADD_FAILURE() << "unexpected event " << event.dump();
    }
  }
  for (const auto& [track, names] : open) EXPECT_TRUE(names.empty()) << "unclosed slice on a track";

  const auto topology = vorn_exchange::Topology::tarsk();
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> phase_span;
  for (auto& [track, list] : slices) {
    EXPECT_TRUE(named_threads.contains(track) && named_processes.contains(track.first));
    // Tile t is thread t + 1 of the process of its board row.
    const auto tile = static_cast<std::uint16_t>(track.second - 1);
    EXPECT_EQ(track.first, board_place(*topology.physical(tile)).row + 1);
    // Sorted by start, neighbours may touch (end equal to the next start) but may not overlap.
    std::ranges::sort(list, {}, &Slice::start);
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_LE(list[i - 1].end, list[i].start) << "overlapping slices on tile " << tile;
    }
    for (const Slice& slice : list) {
      // Grows each phase's span to the earliest start and latest end of its slices on any track.
      auto [it, added] = phase_span.try_emplace(slice.phase, slice.start, slice.end);
      it->second.first = std::min(it->second.first, slice.start);
      it->second.second = std::max(it->second.second, slice.end);
    }
  }
  // The map is ordered by phase number, so each phase must end at or before the next one starts.
  for (auto it = phase_span.begin(); std::next(it) != phase_span.end(); ++it) {
    EXPECT_LE(it->second.second, std::next(it)->second.first) << "phase " << it->first << " overlaps the next";
  }

  // Both ends are inclusive, so an arrow exactly at a slice's start or end still counts as inside.
  const auto inside = [&](const TrackKey& track, std::int64_t ts) {
    const auto found = slices.find(track);
    return found != slices.end() &&
           std::ranges::any_of(found->second, [&](const Slice& s) { return s.start <= ts && ts <= s.end; });
  };
  std::uint64_t arrows = 0;
  for (const auto& [id, events] : flows) {
    // Each id needs exactly one start and then one finish, and the finish may not come earlier.
    ASSERT_EQ(events.size(), 2u) << "flow " << id;
    EXPECT_EQ(std::get<0>(events[0]), 's');
    EXPECT_EQ(std::get<0>(events[1]), 'f');
    for (const auto& [ph, track, ts] : events) EXPECT_TRUE(inside(track, ts)) << "flow " << id << " " << ph;
    EXPECT_LE(std::get<2>(events[0]), std::get<2>(events[1]));
    ++arrows;
  }

  std::uint64_t commands = 0;
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* compute = phase.compute()) commands += compute->commands.size();
  }
  std::uint64_t taking_part = 0;
  std::uint64_t destinations = 0;
  for (const LoweredExchangePhase& phase : plan.exchanges) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      // One exchange slice is expected per taking-part tile of each epoch, counted through
      // tile_rows.
      taking_part += epoch.tile_rows.size();
      for (const LoweredExchangeGroup& group : epoch.groups) destinations += group.destination_tiles.size();
    }
  }
  EXPECT_EQ(compute_slices, commands);
  EXPECT_EQ(exchange_slices, taking_part);
  // One arrow per destination of each group.
  EXPECT_EQ(arrows, destinations);
}

TEST(Trace, DefaultEncoderFollowsTheTraceEventFormat) {
  const Lowered plan = encoder();
  check_trace(trace_of(plan), plan);
}

TEST(Trace, FullBoardGemmFollowsTheTraceEventFormat) {
  const Lowered plan = gemm_1024();
  check_trace(trace_of(plan), plan);
}

TEST(Trace, SendsAndReceivesAreArgumentsOfTheExchangeSlice) {
  const Lowered plan = encoder();
  const nlohmann::json trace = trace_of(plan);
  // The first lowered group: its sender's slice names what it sends, and each
  // receiver's slice names the sender.
  const LoweredExchangePhase& phase = plan.exchanges.front();
  const LoweredExchangeGroup& group = phase.epochs.front().groups.front();
  std::map<std::int64_t, nlohmann::json> args;
  for (const nlohmann::json& event : trace["traceEvents"]) {
    if (event["ph"] == "X" && event["cat"] == "exchange" && event["args"]["phase"] == phase.phase) {
      // Keyed by tile (tid - 1). If a tile has several slices in the phase, the last one wins.
      args[event["tid"].get<std::int64_t>() - 1] = event["args"];
    }
  }
  ASSERT_TRUE(args.contains(group.source_tile));
  // The text stops at "tile", so it matches both "tile" and "tiles".
  EXPECT_NE(args[group.source_tile]["sends"].get<std::string>().find(fmt::format(
                "tensor {}, {} B to {} tile", group.tensor.value, group.bytes, group.destination_tiles.size())),
            std::string::npos);
  for (const std::uint16_t destination : group.destination_tiles) {
    EXPECT_NE(args[destination]["receives"].get<std::string>().find(
                  fmt::format("tensor {}, {} B from tile {}", group.tensor.value, group.bytes, group.source_tile)),
              std::string::npos);
  }
}

TEST(CostModel, CyclesFromShapeAndRate) {
  // Fields are MACs per cycle, elements per cycle, and launch cycles.
  const CostModel model{16, 4, 64};
  struct Case {
    std::vector<std::uint64_t> shape;
    std::uint64_t cycles;
  };
  const Case cases[] = {
      {{13, 64, 64}, 64 + 13 * 64 * 64 / 16},  // a product: multiply-accumulates
      {{13, 64, 65}, 64 + 3380},               // 54080 / 16 rounds up
      {{32, 64}, 64 + 32 * 64 / 4},            // elements
      {{416}, 64 + 104},
      {{}, 64},
      {{2, 2, 2, 2}, 64 + 4},  // four dimensions count elements
  };
  for (const auto& [shape, cycles] : cases) {
    SpecializationKey kernel{"k", shape, 1, "body", 16};
    EXPECT_EQ(kernel_cycles(kernel, model), cycles) << fmt::format("[{}]", fmt::join(shape, ","));
  }
  // 2^32 * 2^32 overflows at the second multiplication.
  SpecializationKey huge{"gemm", {1ull << 32, 1ull << 32, 2}, 1, "body", 16};
  EXPECT_FALSE(kernel_cycles(huge, model).has_value());
  SpecializationKey product{"gemm", {1, 1, 1}, 1, "body", 16};
  // A zero MAC rate with a product shape is refused.
  EXPECT_FALSE(kernel_cycles(product, CostModel{0, 4, 64}).has_value());
  SpecializationKey near{"copy", {1}, 1, "body", 16};
  // The single cycle is 1, and adding the largest launch count to it overflows.
  EXPECT_FALSE(kernel_cycles(near, CostModel{16, 1, ~std::uint64_t{0}}).has_value());
}

// Two compute phases around an exchange: commands of one tile run back to
// back, a phase lasts as long as its busiest tile.
struct ClockFixture : ::testing::Test {
  ClockFixture() {
    schedule.tile_count = 4;
    KernelCommand command;
    command.specialization.operation = "add";
    command.specialization.shape = {400};  // 64 + 100 cycles
    command.tile = 1;
    KernelCommand second = command;
    second.tile = 2;
    // Tile 1 runs two commands and tile 2 runs one, so the first phase lasts 2 * 164 = 328.
    schedule.phases.push_back(Phase{Phase::Compute{OpId{0}, {command, second, command}}});
    schedule.phases.push_back(Phase{Phase::Exchange{{}}});
    schedule.phases.push_back(Phase{Phase::Compute{OpId{1}, {second}}});
  }
  Schedule schedule;
};

TEST_F(ClockFixture, PhasesFollowOneAnother) {
  const auto timeline = build_timeline(schedule, {}, vorn_exchange::Topology::tarsk(), CostModel{});
  ASSERT_TRUE(timeline.has_value()) << timeline.error();
  // The empty exchange lasts 0 cycles at 328, and the last phase runs 328 to 492. The second
  // command on tile 1 starts at 164, after the first.
  EXPECT_EQ(timeline->phases, (std::vector<PhaseClock>{{0, 328}, {328, 0}, {328, 164}}));
  EXPECT_EQ(timeline->command_offset, (std::vector<std::uint64_t>{0, 0, 164, 0}));
  EXPECT_EQ(timeline->total_cycles, 492u);
}

TEST_F(ClockFixture, SchedulesThatDoNotFitAreRefused) {
  const auto topology = vorn_exchange::Topology::tarsk();
  Schedule outside = schedule;
  // Tile 4 equals tile_count, so it is out of range.
  outside.phases[0].compute()->commands[0].tile = 4;
  EXPECT_EQ(build_timeline(outside, {}, topology, {}).error(),
            "phase 0 has a kernel command on tile 4, outside the schedule's 4 tiles");
  Schedule large = schedule;
  // One more tile than the board has.
  large.tile_count = 1473;
  EXPECT_EQ(build_timeline(large, {}, topology, {}).error(), "the schedule has 1473 tiles; the board has 1472");
  // A lowered phase that points at a compute phase does not belong to it.
  const LoweredExchangePhase stray{0, {}, {}};
  EXPECT_EQ(build_timeline(schedule, std::span(&stray, 1), topology, {}).error(),
            "lowered exchange phase 0 does not match the schedule");
  // Nothing is written for a schedule that cannot be timed.
  StringOutput out;
  EXPECT_FALSE(write_trace(out, Workload{"x", {}}, large, {}, topology, {}).has_value());
  EXPECT_FALSE(write_board_view(out, Workload{"x", {}}, large, {}, topology, {}).has_value());
  // Both writers failed before writing, so the output stays empty.
  EXPECT_EQ(out.take(), "");
}

// The data object between the page's head and tail.
Json view_data(const std::string& page) {
  const std::string_view head = board_view_page_head();
  const std::string_view tail = board_view_page_tail();
  EXPECT_TRUE(page.starts_with(head) && page.ends_with(tail));
  // The page is the head, then the data, then the tail; the data is what lies between them.
  const std::string_view data = std::string_view(page).substr(head.size(), page.size() - head.size() - tail.size());
  // Strict JSON: well-formed, and no key repeated.
  const auto valid = vorn_json::validate(data);
  EXPECT_TRUE(valid.has_value()) << valid.error().message;
  return valid ? Json::parse(data) : Json{};
}

TEST(BoardView, DataMatchesThePlan) {
  const Lowered plan = encoder();
  StringOutput out;
  ASSERT_TRUE(write_board_view(out, Workload{"encoder", {}}, plan.schedule, plan.exchanges,
                               vorn_exchange::Topology::tarsk(), {})
                  .has_value());
  const Json data = view_data(out.take());
  EXPECT_EQ(data["tiles"], plan.schedule.tile_count);
  // 23 board rows, and 64 places per row, which matches the six place bits of board_place.
  EXPECT_EQ(data["boardRows"], 23);
  EXPECT_EQ(data["boardPlaces"], 64);
  // base64 of little-endian arrays: 4 characters per 3 bytes.
  const auto base64_bytes = [&](const char* key) {
    const std::string text = data[key];
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    // Four characters encode three bytes, minus the padding. For example, "AAE=" decodes to 3 - 1
    // = 2 bytes.
    return text.size() / 4 * 3 - padding;
  };
  // Per-entry byte widths: 2 per tile for physical, 1 per phase for phaseKind, 4 per entry (phases
  // + 1 entries) for firstCommand, and 8 per tile for sram.
  EXPECT_EQ(base64_bytes("physical"), 2u * plan.schedule.tile_count);
  EXPECT_EQ(base64_bytes("phaseKind"), plan.schedule.phases.size());
  EXPECT_EQ(base64_bytes("firstCommand"), 4u * (plan.schedule.phases.size() + 1));
  EXPECT_EQ(base64_bytes("sram"), 8u * plan.schedule.tile_count);
}

TEST(BoardView, WorkloadTextCannotCloseTheDataScript) {
  Schedule schedule;
  schedule.tile_count = 1;
  StringOutput out;
  // A title holding a closing script tag: the data may contain no '<', yet the parsed title must
  // still match the original text.
  ASSERT_TRUE(write_board_view(out, Workload{"file </script><script>alert(1)</script>", {}}, schedule, {},
                               vorn_exchange::Topology::tarsk(), {})
                  .has_value());
  const std::string page = out.take();
  const std::string_view data = std::string_view(page).substr(
      board_view_page_head().size(), page.size() - board_view_page_head().size() - board_view_page_tail().size());
  EXPECT_EQ(data.find('<'), std::string_view::npos);
  EXPECT_EQ(view_data(page)["title"], "file </script><script>alert(1)</script>");
}

}  // namespace
}  // namespace vorn_view
