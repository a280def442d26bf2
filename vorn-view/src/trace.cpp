/*
 * Writes a schedule as a trace-event JSON document, showing one estimated cycle as one
 * microsecond, with one process per board row and one thread per tile. write_trace builds the
 * timeline first, so a schedule that cannot be timed returns an error before any byte is written.
 * TraceWriter::header names the rows and tiles. TraceWriter::phases then emits a complete slice
 * per kernel command, one slice per tile taking part in each exchange epoch, and flow arrows from
 * senders to receivers. All events stream into a single traceEvents array, with begin_event
 * placing the commas; header must run before phases, which closes the array and the object.
 */
#include "vorn_view/trace.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "vorn_json/writer.hpp"

namespace vorn_view {

using namespace vorn_compiler;
using vorn_json::JsonWriter;
using vorn_support::Output;

namespace {

// Process ids start at 1 and thread ids at 1: viewers treat id 0 as special.
struct Track {
  // Set to board row + 1 and tile + 1 in the constructor, so neither id is ever 0.
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
};

class TraceWriter {
 public:
  // Works out each logical tile's board place and track once, indexed by tile, so later lookups by
  // command or group tile are plain vector reads.
  TraceWriter(Output& out, const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges,
              const vorn_exchange::Topology& topology, const Timeline& timeline)
      : writer_(out), schedule_(schedule), exchanges_(exchanges), timeline_(timeline) {
    tracks_.reserve(schedule.tile_count);
    places_.reserve(schedule.tile_count);
    for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
      // build_timeline checked that every tile of the schedule is on the board.
      const BoardPlace place = board_place(*topology.physical(tile));
      places_.push_back(place);
      // Thread ids come from the logical tile, so they are unique across all processes. For
      // example, tile 0 on row 3 gets pid 4 and tid 1.
      tracks_.push_back(Track{place.row + 1u, tile + 1u});
    }
  }

  // Writes otherData and opens traceEvents. It must come first, because it emits the first event
  // and later events expect a comma before them.
  void header(const Workload& workload, const CostModel& model) {
    append("{\"otherData\":{\"generator\":\"vornc\",\"workload\":");
    std::string parameters = workload.name;
    // Builds text such as "test, size 3", which is written as a JSON string through script_text.
    for (const auto& [name, value] : workload.parameters) parameters += fmt::format(", {} {}", name, value);
    writer_.script_text(parameters);
    // Doubled braces are fmt escapes. "}}}," closes otherData after the total, and "[" opens the
    // event array.
    writer_.format(
        ",\"clock\":\"1 us on the timeline is 1 estimated cycle\",\"cost model\":\"{} MACs per cycle, "
        "{} elements per cycle, {} cycles per launch\",\"total cycles\":{}}},\"traceEvents\":[",
        model.macs_per_cycle, model.elements_per_cycle, model.launch_cycles, timeline_.total_cycles);
    // The set drops duplicate rows and orders the rest, so each row process is named once, in
    // ascending order.
    std::set<std::uint16_t> rows;
    for (const BoardPlace& place : places_) rows.insert(place.row);
    for (const std::uint16_t row : rows) {
      // The name shows the zero-based row and the sort index keeps rows in board order, while the
      // pid is row + 1.
      event(fmt::format(R"({{"ph":"M","name":"process_name","pid":{0},"args":{{"name":"board row {1}"}}}})", row + 1,
                        row));
      event(fmt::format(R"({{"ph":"M","name":"process_sort_index","pid":{0},"args":{{"sort_index":{1}}}}})", row + 1,
                        row));
    }
    for (std::uint16_t tile = 0; tile < schedule_.tile_count; ++tile) {
      const Track track = tracks_[tile];
      const BoardPlace place = places_[tile];
      // The low two bits of the position are lane bits, so position / 4 is the column; position 6,
      // for example, is column 1. The threads of a row are sorted by board position, not by tile
      // number.
      event(fmt::format(
          R"~({{"ph":"M","name":"thread_name","pid":{},"tid":{},"args":{{"name":"tile {} (column {})"}}}})~", track.pid,
          track.tid, tile, place.position / 4));
      event(fmt::format(R"({{"ph":"M","name":"thread_sort_index","pid":{},"tid":{},"args":{{"sort_index":{}}}}})",
                        track.pid, track.tid, place.position));
    }
    flush();
  }

  // Exchange phases with no lowered entry draw nothing. Output is flushed after every phase, and
  // the final "]}" closes the event array and the top-level object.
  void phases() {
    for (std::size_t index = 0; index < schedule_.phases.size(); ++index) {
      if (const auto* compute = schedule_.phases[index].compute()) {
        compute_phase(*compute, index);
      } else if (timeline_.lowered[index] != NO_LOWERED_PHASE) {
        exchange_phase(exchanges_[timeline_.lowered[index]], index);
      }
      flush();
    }
    append("]}\n");
    flush();
  }

 private:
  // `number` walks the command arrays from first_command[index] in the same order time_compute
  // filled them, so each command meets its own offset and cycles. A slice starts at the phase
  // start plus the command's offset.
  void compute_phase(const Phase::Compute& compute, std::size_t index) {
    const std::uint64_t start = timeline_.phases[index].start;
    std::size_t number = timeline_.first_command[index];
    for (const KernelCommand& command : compute.commands) {
      const Track track = tracks_[command.tile];
      begin_event();
      // The text ends at "name": and the operation follows as a JSON string; the "}}" written
      // after the args closes both args and the event.
      writer_.format(R"({{"ph":"X","pid":{},"tid":{},"ts":{},"dur":{},"name":)", track.pid, track.tid,
                     start + timeline_.command_offset[number], timeline_.command_cycles[number]);
      writer_.script_text(command.specialization.operation);
      writer_.format(R"(,"cat":"compute","args":{{"phase":{},)", index);
      // The label names the work; kernels without one are named by their role.
      if (const auto label = command.metadata.find("label"); label != command.metadata.end()) {
        append("\"label\":");
        writer_.script_text((*label).second);
      } else {
        append("\"role\":");
        writer_.script_text(command.specialization.role);
      }
      append("}}");
      ++number;
    }
  }

  // One slice per taking-part tile, then the flows from every sender to each
  // of its receivers, bound to those slices at the phase's midpoint.
  void exchange_phase(const LoweredExchangePhase& lowered, std::size_t index) {
    const PhaseClock clock = timeline_.phases[index];
    for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
      // (tile, group, receiving) for every role a tile plays, by tile.
      struct Role {
        std::uint16_t tile;
        std::uint32_t group;
        bool receiving;
        auto operator<=>(const Role&) const = default;
      };
      std::vector<Role> roles;
      for (std::uint32_t g = 0; g < epoch.groups.size(); ++g) {
        const LoweredExchangeGroup& group = epoch.groups[g];
        roles.push_back(Role{group.source_tile, g, false});
        for (const std::uint16_t destination : group.destination_tiles) roles.push_back(Role{destination, g, true});
      }
      std::ranges::sort(roles);
      // `i` advances only in the inner loop, which consumes each run of equal tiles. Each run
      // becomes one slice that spans the whole phase, carrying every send and receive of that tile
      // in this epoch.
      for (std::size_t i = 0; i < roles.size();) {
        const std::uint16_t tile = roles[i].tile;
        const Track track = tracks_[tile];
        begin_event();
        writer_.format(R"({{"ph":"X","pid":{},"tid":{},"ts":{},"dur":{},"name":"exchange","cat":"exchange",)"
                       R"("args":{{"phase":{})",
                       track.pid, track.tid, clock.start, clock.cycles, index);
        std::string sends;
        std::string receives;
        for (; i < roles.size() && roles[i].tile == tile; ++i) {
          const LoweredExchangeGroup& group = epoch.groups[roles[i].group];
          std::string& list = roles[i].receiving ? receives : sends;
          // Entries in one list are separated by "; ".
          list += list.empty() ? "" : "; ";
          if (roles[i].receiving) {
            // For example "tensor 3, 1024 B from tile 0".
            list += fmt::format("tensor {}, {} B from tile {}", group.tensor.value, group.bytes, group.source_tile);
          } else {
            // For example "tensor 3, 1024 B to 2 tiles", with the singular form when there is one
            // destination.
            list += fmt::format("tensor {}, {} B to {} tile{}", group.tensor.value, group.bytes,
                                group.destination_tiles.size(), group.destination_tiles.size() == 1 ? "" : "s");
          }
        }
        if (!sends.empty()) {
          append(",\"sends\":");
          writer_.script_text(sends);
        }
        if (!receives.empty()) {
          append(",\"receives\":");
          writer_.script_text(receives);
        }
        append("}}");
      }
      // Integer midpoint: start 328 with 7 cycles gives 331. It lies within [start, start +
      // cycles], the span of every exchange slice of this phase, so both ends of each arrow land
      // inside a slice.
      const std::uint64_t middle = clock.start + clock.cycles / 2;
      for (const LoweredExchangeGroup& group : epoch.groups) {
        const Track source = tracks_[group.source_tile];
        for (const std::uint16_t destination : group.destination_tiles) {
          const Track target = tracks_[destination];
          // Incremented before use and kept across phases, so flow ids start at 1 and are unique
          // in the whole trace.
          ++flow_id_;
          begin_event();
          writer_.format(R"({{"ph":"s","id":{},"pid":{},"tid":{},"ts":{},"name":"send"}})", flow_id_, source.pid,
                         source.tid, middle);
          begin_event();
          // With "bp":"e" the arrow's end binds to the slice that encloses its timestamp.
          writer_.format(R"({{"ph":"f","bp":"e","id":{},"pid":{},"tid":{},"ts":{},"name":"send"}})", flow_id_,
                         target.pid, target.tid, middle);
        }
      }
    }
  }

  // Puts a comma before every event except the first in the array. first_event_ is shared by
  // header and phases, so the comma rule spans both.
  void begin_event() {
    if (!first_event_) writer_.raw(',');
    first_event_ = false;
  }
  void event(std::string_view text) {
    begin_event();
    writer_.raw(text);
  }
  // Writes with no comma, to continue an event that is already open.
  void append(std::string_view text) { writer_.raw(text); }
  void flush() { writer_.flush(); }

  JsonWriter writer_;
  const Schedule& schedule_;
  std::span<const LoweredExchangePhase> exchanges_;
  // A reference: the Timeline must outlive the writer, as the local in write_trace does.
  const Timeline& timeline_;
  std::vector<Track> tracks_;
  std::vector<BoardPlace> places_;
  bool first_event_ = true;
  std::uint64_t flow_id_ = 0;
};

}  // namespace

std::expected<void, std::string> write_trace(Output& out, const Workload& workload, const Schedule& schedule,
                                             std::span<const LoweredExchangePhase> exchanges,
                                             const vorn_exchange::Topology& topology, const CostModel& model) {
  // Any timing error is returned before the writer is made, so nothing reaches `out`.
  const auto timeline = build_timeline(schedule, exchanges, topology, model);
  if (!timeline) return std::unexpected(timeline.error());
  TraceWriter writer(out, schedule, exchanges, topology, *timeline);
  writer.header(workload, model);
  writer.phases();
  return {};
}

}  // namespace vorn_view
