/*
 * Builds the board view's data object and writes it between the page's fixed head and tail.
 * write_board_view first times the schedule with build_timeline, then collect walks every phase
 * once and fills ViewData. ViewData keeps per-tile measures, per-phase clocks and flat command,
 * group and destination lists; these lists are tied together by offset arrays that hold one more
 * entry than their owners. Both steps can fail, and they finish before anything reaches the
 * output, so a failure leaves the output untouched. Fields then emits each array as a base64
 * string of little-endian bytes.
 */
#include "vorn_view/board_view.hpp"

#include <algorithm>
#include <bit>
#include <tuple>
#include <iterator>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "vorn_json/writer.hpp"
#include "vorn_support/checked.hpp"

namespace vorn_view {

using namespace vorn_compiler;
using vorn_json::JsonWriter;
using vorn_support::Output;

namespace {

// Writes `values` as a JSON string holding their little-endian bytes in
// base64, which the page turns back into a typed array.
template <typename T>
void write_base64(JsonWriter& writer, const std::vector<T>& values) {
  // Only numbers can be split into bytes here; doubles are written through their 64-bit pattern,
  // and integers are shifted byte by byte, lowest byte first, so a uint16_t 0x0102 gives the bytes
  // 02 01.
  static_assert(std::is_arithmetic_v<T>);
  std::vector<unsigned char> bytes;
  bytes.reserve(values.size() * sizeof(T));
  for (const T value : values) {
    if constexpr (std::is_floating_point_v<T>) {
      static_assert(sizeof(T) == 8);
      const auto bits = std::bit_cast<std::uint64_t>(value);
      for (std::size_t i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
  }
  // Each group of three bytes becomes four characters; a final group of one byte gives two
  // characters and "==", and a group of two bytes gives three characters and "=".
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Four characters per whole group of three bytes, plus room for a padded last group and the two
  // quotes.
  text.reserve(bytes.size() / 3 * 4 + 6);
  text.push_back('"');
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Missing bytes of the last group count as zero, so the shifts below still read defined bits
    // before padding replaces them.
    const unsigned word = (unsigned{bytes[i]} << 16) | (left > 1 ? unsigned{bytes[i + 1]} << 8 : 0u) |
                          (left > 2 ? unsigned{bytes[i + 2]} : 0u);
    text.push_back(alphabet[(word >> 18) & 63]);
    text.push_back(alphabet[(word >> 12) & 63]);
    text.push_back(left > 1 ? alphabet[(word >> 6) & 63] : '=');
    text.push_back(left > 2 ? alphabet[word & 63] : '=');
  }
  text.push_back('"');
  writer.raw(text);
}

// Cycles and byte totals are shown as doubles by the page; they stay exact
// below 2^53, far above anything a schedule reaches.
double add(double total, std::uint64_t value) { return total + static_cast<double>(value); }

// The largest number of bytes live at once on each tile, from the
// allocations' half-open live ranges.
std::vector<double> live_peaks(const Schedule& schedule) {
  // One start or end of an allocation on one tile; size is added at a start and subtracted at an
  // end.
  struct Change {
    std::uint16_t tile;
    std::uint64_t time;
    bool ends;  // at one time, ends come before starts: ranges are half-open
    std::uint32_t size;
  };
  std::vector<Change> changes;
  changes.reserve(schedule.allocations.size() * 2);
  for (const Allocation& allocation : schedule.allocations) {
    // Allocations on tiles outside the schedule, or with empty ranges, cannot change a peak and
    // are left out.
    if (allocation.tile >= schedule.tile_count || allocation.live_from >= allocation.live_until) continue;
    changes.push_back(Change{allocation.tile, allocation.live_from, false, allocation.size});
    changes.push_back(Change{allocation.tile, allocation.live_until, true, allocation.size});
  }
  // Sorting groups changes by tile and then time, with ends first at equal times. If A lives over
  // [0,10) with 100 bytes and B over [10,20) with 50 bytes, then at time 10 A ends before B
  // starts, and the peak is 100, not 150.
  std::ranges::sort(changes, [](const Change& a, const Change& b) {
    return std::tuple(a.tile, a.time, !a.ends) < std::tuple(b.tile, b.time, !b.ends);
  });
  std::vector<double> peaks(schedule.tile_count, 0.0);
  std::uint64_t live = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The running sum starts again at each new tile in the sorted order.
    if (i == 0 || changes[i].tile != changes[i - 1].tile) live = 0;
    // Ends never exceed the starts before them on the same tile.
    live = changes[i].ends ? live - changes[i].size : live + changes[i].size;
    peaks[changes[i].tile] = std::max(peaks[changes[i].tile], static_cast<double>(live));
  }
  return peaks;
}

// Offsets hold one extra entry, so item i's entries run from first_X[i] to first_X[i+1]. Commands
// of phase p are first_command[p]..first_command[p+1], and groups of phase p are
// first_group[p]..first_group[p+1]. Destinations of group g are
// first_destination[g]..first_destination[g+1]. kinds holds each distinct command kind once, and
// command_kind indexes into it.
struct ViewData {
  std::vector<std::uint16_t> physical;
  std::vector<double> sram, sent, received, commands, busy;
  std::vector<std::uint8_t> phase_kind;  // 0 compute, 1 exchange
  std::vector<double> phase_start, phase_cycles, phase_op;
  std::vector<std::uint32_t> first_command, command_kind;
  std::vector<std::uint16_t> command_tile;
  std::vector<std::string> kinds;
  std::vector<double> kind_cycles;
  std::vector<std::uint32_t> first_group, first_destination;
  std::vector<std::uint16_t> group_source, destinations;
  std::vector<double> group_tensor, group_bytes;
};

// Offsets and kind indices are written as 32-bit arrays, so any count beyond that range fails the
// whole view.
std::expected<std::uint32_t, std::string> index32(std::size_t value) {
  const auto narrowed = vorn_support::checked_cast<std::uint32_t>(value);
  if (!narrowed) return std::unexpected(std::string("the schedule is too large for the board view"));
  return *narrowed;
}

std::expected<void, std::string> collect_compute(const Phase::Compute& compute, std::size_t index,
                                                 const Timeline& timeline, ViewData& data,
                                                 std::unordered_map<std::string, std::uint32_t>& kind_index) {
  // Commands are numbered in the same schedule order as the timeline uses, so
  // command_cycles[number] belongs to this command.
  std::size_t number = timeline.first_command[index];
  for (const KernelCommand& command : compute.commands) {
    const SpecializationKey& key = command.specialization;
    // A kind is operation, shape joined with "x" and role; a shape {32, 64, 16} gives "32x64x16"
    // in the middle.
    std::string kind = fmt::format("{} [{}] {}", key.operation, fmt::join(key.shape, "x"), key.role);
    // Only the first command of a kind adds an entry. kind_cycles records that first command's
    // cycles, and later commands of the same kind reuse its index.
    auto [entry, added] = kind_index.try_emplace(std::move(kind), 0);
    if (added) {
      const auto position = index32(data.kinds.size());
      if (!position) return std::unexpected(position.error());
      entry->second = *position;
      data.kinds.push_back(entry->first);
      data.kind_cycles.push_back(static_cast<double>(timeline.command_cycles[number]));
    }
    data.command_tile.push_back(command.tile);
    data.command_kind.push_back(entry->second);
    data.commands[command.tile] += 1;
    data.busy[command.tile] = add(data.busy[command.tile], timeline.command_cycles[number]);
    ++number;
  }
  return {};
}

std::expected<void, std::string> collect_exchange(const LoweredExchangePhase& lowered, const PhaseClock& clock,
                                                  ViewData& data) {
  // Each tile listed in an epoch's tile_rows adds the phase's cycles to its busy time once per
  // epoch it appears in.
  for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
    for (const auto& [tile, row] : epoch.tile_rows) {
      if (tile < data.busy.size()) data.busy[tile] = add(data.busy[tile], clock.cycles);
    }
    for (const LoweredExchangeGroup& group : epoch.groups) {
      data.group_source.push_back(group.source_tile);
      data.group_tensor.push_back(static_cast<double>(group.tensor.value));
      data.group_bytes.push_back(group.bytes);
      data.sent[group.source_tile] = add(data.sent[group.source_tile], group.bytes);
      for (const std::uint16_t destination : group.destination_tiles) {
        data.destinations.push_back(destination);
        data.received[destination] = add(data.received[destination], group.bytes);
      }
      // After a group's destinations are appended, their new total is the start of the next
      // group's destinations, which extends the offset array by one.
      const auto end = index32(data.destinations.size());
      if (!end) return std::unexpected(end.error());
      data.first_destination.push_back(*end);
    }
  }
  return {};
}

std::expected<ViewData, std::string> collect(const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges,
                                             const vorn_exchange::Topology& topology, const Timeline& timeline) {
  ViewData data;
  const std::size_t tiles = schedule.tile_count;
  // build_timeline has already rejected schedules with more tiles than the topology, which this
  // dereference relies on.
  for (std::uint16_t tile = 0; tile < tiles; ++tile) data.physical.push_back(*topology.physical(tile));
  data.sram = live_peaks(schedule);
  // Peaks recorded by the planner replace the computed ones for the tiles they name; other tiles
  // keep the live-range sum.
  for (const auto& [tile, peak] : schedule.peak_sram) {
    if (tile < tiles) data.sram[tile] = peak;
  }
  data.sent.assign(tiles, 0.0);
  data.received.assign(tiles, 0.0);
  data.commands.assign(tiles, 0.0);
  data.busy.assign(tiles, 0.0);
  // The leading 0 opens the destinations of the first group.
  data.first_destination.push_back(0);
  std::unordered_map<std::string, std::uint32_t> kind_index;  // lookups only; kinds keep first-seen order
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    // The counts before a phase's entries are its first offsets.
    const auto commands = index32(data.command_tile.size());
    const auto groups = index32(data.group_source.size());
    if (!commands || !groups) return std::unexpected(commands ? groups.error() : commands.error());
    data.first_command.push_back(*commands);
    data.first_group.push_back(*groups);
    const PhaseClock clock = timeline.phases[index];
    data.phase_start.push_back(static_cast<double>(clock.start));
    data.phase_cycles.push_back(static_cast<double>(clock.cycles));
    if (const auto* compute = schedule.phases[index].compute()) {
      data.phase_kind.push_back(0);
      data.phase_op.push_back(static_cast<double>(compute->op.value));
      if (auto done = collect_compute(*compute, index, timeline, data, kind_index); !done) {
        return std::unexpected(done.error());
      }
    } else {
      data.phase_kind.push_back(1);
      data.phase_op.push_back(0);
      // An exchange phase with no lowered counterpart still gets its kind and clock, but adds no
      // groups and no busy time.
      if (timeline.lowered[index] != NO_LOWERED_PHASE) {
        if (auto done = collect_exchange(exchanges[timeline.lowered[index]], clock, data); !done) {
          return std::unexpected(done.error());
        }
      }
    }
  }
  // The closing entries make the offsets of the last phase end at the list sizes.
  const auto commands = index32(data.command_tile.size());
  const auto groups = index32(data.group_source.size());
  if (!commands || !groups) return std::unexpected(commands ? groups.error() : commands.error());
  data.first_command.push_back(*commands);
  data.first_group.push_back(*groups);
  return data;
}

// The board's extent: rows and places per row over every tile of the board.
std::pair<unsigned, unsigned> board_extent(const vorn_exchange::Topology& topology) {
  unsigned rows = 0;
  unsigned places = 0;
  for (const std::uint16_t physical : topology.logical_to_physical()) {
    const BoardPlace place = board_place(physical);
    rows = std::max(rows, place.row + 1u);
    places = std::max(places, place.position + 1u);
  }
  return {rows, places};
}

// The fields of the data object, written as they are named.
class Fields {
 public:
  // The opening brace is written at construction, and close() writes the closing one, so fields
  // must come between the two.
  explicit Fields(JsonWriter& writer) : writer_(writer) { writer_.raw('{'); }
  void name(std::string_view key) {
    // Every key but the first is preceded by a comma.
    if (!first_) writer_.raw(',');
    first_ = false;
    writer_.script_text(key);
    writer_.raw(':');
  }
  template <typename T>
  void array(std::string_view key, const std::vector<T>& values) {
    name(key);
    write_base64(writer_, values);
  }
  void text(std::string_view key, std::string_view value) {
    name(key);
    writer_.script_text(value);
  }
  void number(std::string_view key, std::uint64_t value) {
    name(key);
    writer_.number(value);
  }
  void close() { writer_.raw('}'); }

 private:
  JsonWriter& writer_;
  bool first_ = true;
};

}  // namespace

std::expected<void, std::string> write_board_view(Output& out, const Workload& workload, const Schedule& schedule,
                                                  std::span<const LoweredExchangePhase> exchanges,
                                                  const vorn_exchange::Topology& topology, const CostModel& model) {
  const auto timeline = build_timeline(schedule, exchanges, topology, model);
  if (!timeline) return std::unexpected(timeline.error());
  const auto data = collect(schedule, exchanges, topology, *timeline);
  if (!data) return std::unexpected(data.error());

  // The data object lies between the head and the tail, which supply the rest of the page.
  out.write(board_view_page_head());
  JsonWriter writer(out);
  Fields fields(writer);
  std::string title = workload.name;
  // Parameters follow the name, e.g. "gemm, sequence 32".
  for (const auto& [name, value] : workload.parameters) title += fmt::format(", {} {}", name, value);
  fields.text("title", title);
  fields.text("cost", fmt::format("{} MACs per cycle, {} elements per cycle, {} cycles per launch",
                                  model.macs_per_cycle, model.elements_per_cycle, model.launch_cycles));
  // This line names where the sram numbers come from; an empty peak_sram means every value was
  // computed from live ranges.
  fields.text("sramSource", schedule.peak_sram.empty() ? "largest sum of live allocations" : "recorded peak");
  const auto [rows, places] = board_extent(topology);
  fields.number("tiles", schedule.tile_count);
  fields.number("boardRows", rows);
  fields.number("boardPlaces", places);
  fields.number("totalCycles", timeline->total_cycles);
  fields.array("physical", data->physical);
  fields.array("sram", data->sram);
  fields.array("sent", data->sent);
  fields.array("received", data->received);
  fields.array("commands", data->commands);
  fields.array("busy", data->busy);
  fields.array("phaseKind", data->phase_kind);
  fields.array("phaseStart", data->phase_start);
  fields.array("phaseCycles", data->phase_cycles);
  fields.array("phaseOp", data->phase_op);
  fields.array("firstCommand", data->first_command);
  fields.array("commandTile", data->command_tile);
  fields.array("commandKind", data->command_kind);
  // kinds is the only field written as a plain list of strings rather than as base64.
  fields.name("kinds");
  writer.list(data->kinds, [&](const std::string& kind) { writer.script_text(kind); });
  fields.array("kindCycles", data->kind_cycles);
  fields.array("firstGroup", data->first_group);
  fields.array("groupSource", data->group_source);
  fields.array("groupTensor", data->group_tensor);
  fields.array("groupBytes", data->group_bytes);
  fields.array("firstDestination", data->first_destination);
  fields.array("destinations", data->destinations);
  fields.close();
  // The writer's buffered text must reach the output before the tail is written after it.
  writer.flush();
  out.write(board_view_page_tail());
  return {};
}

}  // namespace vorn_view
