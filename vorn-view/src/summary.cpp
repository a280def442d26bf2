/*
 * Builds the plain-text summary report from a schedule and its lowered exchanges. count_schedule
 * counts what the schedule itself holds, and total_exchanges adds up the lowered cost estimates. A
 * series of add_*_rows helpers then appends labelled rows to a Table, and render() aligns all
 * values in one column. Display totals saturate at the largest uint64_t instead of wrapping.
 * group_digits and format_bytes produce the number formats used in every row.
 */
#include "vorn_view/summary.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "vorn_support/checked.hpp"

namespace vorn_view {

using namespace vorn_compiler;

std::string group_digits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that begins a group of three counted from the right. For
    // "1234567" (7 digits), i = 1 and i = 4 qualify, giving "1,234,567".
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string format_bytes(std::uint64_t bytes) {
  // Values below 1024 stay in exact bytes; larger ones are divided by 1024 until below 1024 or the
  // units run out at TiB. For example, 1536 gives 1.5, shown as "1.50 KiB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, units[unit]);
}

namespace {

// Totals for display only: saturate rather than wrap (never reached in
// practice).
void accumulate(std::uint64_t& total, std::uint64_t value) {
  total = vorn_support::checked_add(total, value).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  // An empty whole, such as zero groups, shows as 0.0% rather than dividing by zero.
  if (whole == 0) return "0.0%";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Rows of "label  value" with the values in one column; continuation rows
// have no label.
class Table {
 public:
  void row(std::string label, std::string value) { rows_.push_back({std::move(label), std::move(value)}); }
  void more(std::string value) { rows_.push_back({{}, std::move(value)}); }

  // Labels are padded to the longest label plus two spaces; continuation rows have an empty label,
  // so their values line up under the others.
  [[nodiscard]] std::string render() const {
    std::size_t width = 0;
    for (const Row& r : rows_) width = std::max(width, r.label.size());
    std::string text;
    for (const Row& r : rows_) text += fmt::format("{:<{}}  {}\n", r.label, width, r.value);
    return text;
  }

 private:
  struct Row {
    std::string label;
    std::string value;
  };
  std::vector<Row> rows_;
};

// Right-aligns a column of numbers under a common width.
std::vector<std::string> right_aligned(const std::vector<std::string>& values) {
  std::size_t width = 0;
  for (const auto& v : values) width = std::max(width, v.size());
  std::vector<std::string> aligned;
  for (const auto& v : values) aligned.push_back(fmt::format("{:>{}}", v, width));
  return aligned;
}

std::string tile_position(std::uint16_t tile, const vorn_exchange::Topology& topology) {
  const auto physical = topology.physical(tile);
  if (!physical) return fmt::format("tile {} (not on the board)", tile);
  // Physical id bits 10..6 are the row, bits 5..2 the column.
  const unsigned id = *physical;
  // For physical id 452, (452 >> 6) & 31 is 7 and (452 >> 2) & 15 is 1, giving "row 7, column 1".
  return fmt::format("tile {} (row {}, column {})", tile, (id >> 6) & 0x1fu, (id >> 2) & 0xfu);
}

// What the schedule itself holds: the tiles it touches, its phases, its
// kernel commands by operation, and its transfers.
struct ScheduleCounts {
  // A set, so a tile counted by layouts, allocations, commands and transfers is still counted
  // once.
  std::set<std::uint16_t> used;  // tiles that hold data, run a kernel or send or receive anything
  std::uint64_t compute_phases = 0;
  std::uint64_t exchange_phases = 0;
  std::uint64_t commands = 0;
  std::map<std::string, std::uint64_t> commands_by_operation;
  std::uint64_t transfers = 0;
  std::uint64_t transfer_bytes = 0;
};

ScheduleCounts count_schedule(const Schedule& schedule) {
  ScheduleCounts counts;
  for (const Layout& layout : schedule.layouts) counts.used.insert(layout.tiles.begin(), layout.tiles.end());
  for (const Allocation& allocation : schedule.allocations) counts.used.insert(allocation.tile);
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      ++counts.compute_phases;
      for (const KernelCommand& command : compute->commands) {
        ++counts.commands;
        ++counts.commands_by_operation[command.specialization.operation];
        counts.used.insert(command.tile);
      }
    } else {
      ++counts.exchange_phases;
      // A phase that is not compute is read as an exchange phase.
      for (const Transfer& transfer : phase.exchange()->transfers) {
        ++counts.transfers;
        accumulate(counts.transfer_bytes, transfer.bytes);
        counts.used.insert(transfer.source_tile);
        counts.used.insert(transfer.destination_tile);
      }
    }
  }
  return counts;
}

// What the lowered exchanges add up to.
struct ExchangeTotals {
  std::uint64_t groups = 0;
  std::uint64_t multicast_groups = 0;
  std::uint64_t total_cycles = 0;
  std::uint64_t largest_cycles = 0;
  std::uint64_t largest_phase = 0;
  std::uint64_t payload_words = 0;
};

ExchangeTotals total_exchanges(const std::vector<LoweredExchangePhase>& exchanges) {
  ExchangeTotals totals;
  for (const LoweredExchangePhase& phase : exchanges) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      for (const LoweredExchangeGroup& group : epoch.groups) {
        ++totals.groups;
        // A group with more than one destination counts as multicast.
        if (group.destination_tiles.size() > 1) ++totals.multicast_groups;
      }
    }
    accumulate(totals.total_cycles, phase.cost.estimated_cycles);
    accumulate(totals.payload_words, phase.cost.payload_words);
    // Strict comparison keeps the first phase among those with equal largest cost.
    if (phase.cost.estimated_cycles > totals.largest_cycles) {
      totals.largest_cycles = phase.cost.estimated_cycles;
      totals.largest_phase = phase.phase;
    }
  }
  return totals;
}

void add_workload_row(Table& table, const Workload& workload) {
  std::string parameters;
  for (const auto& [name, value] : workload.parameters) {
    parameters += parameters.empty() ? "" : ", ";
    parameters += fmt::format("{} {}", name, value);
  }
  table.row("workload", parameters.empty() ? workload.name : fmt::format("{}: {}", workload.name, parameters));
}

void add_schedule_rows(Table& table, const Schedule& schedule, const ScheduleCounts& counts) {
  table.row("tiles", fmt::format("{} used of {}", group_digits(counts.used.size()), group_digits(schedule.tile_count)));
  table.row("phases", fmt::format("{}: {} compute, {} exchange", group_digits(schedule.phases.size()),
                                  group_digits(counts.compute_phases), group_digits(counts.exchange_phases)));
  table.row("kernel commands", group_digits(counts.commands));
  std::vector<std::string> by_operation;
  // The counts are aligned as one column before being paired with their names. Both loops walk the
  // same map in key order, so index i matches.
  for (const auto& [operation, count] : counts.commands_by_operation) by_operation.push_back(group_digits(count));
  by_operation = right_aligned(by_operation);
  std::size_t i = 0;
  for (const auto& [operation, count] : counts.commands_by_operation) {
    table.more(fmt::format("{}  {}", by_operation[i++], operation));
  }
  table.row("transfers",
            fmt::format("{}, {} moved", group_digits(counts.transfers), format_bytes(counts.transfer_bytes)));
}

void add_exchange_rows(Table& table, const ExchangeTotals& totals) {
  // Payload is counted in words of 4 bytes; an overflowing product saturates like the other
  // totals.
  const std::uint64_t payload_bytes = vorn_support::checked_mul<std::uint64_t>(totals.payload_words, 4)
                                          .value_or(std::numeric_limits<std::uint64_t>::max());
  table.row("exchange groups",
            fmt::format("{}, {} multicast, {} payload", group_digits(totals.groups),
                        percent(totals.multicast_groups, totals.groups), format_bytes(payload_bytes)));
  // With no exchange cycles at all, the row shows "0" instead of naming a largest phase.
  if (totals.largest_cycles > 0) {
    table.row("exchange cycles", fmt::format("{} in all, largest {} in phase {}", group_digits(totals.total_cycles),
                                             group_digits(totals.largest_cycles), totals.largest_phase));
  } else {
    table.row("exchange cycles", "0");
  }
}

void add_peak_sram_row(Table& table, const Schedule& schedule, const vorn_exchange::Topology& topology) {
  if (schedule.peak_sram.empty()) {
    table.row("peak SRAM", "not recorded by this planner");
    return;
  }
  std::uint16_t peak_tile = 0;
  std::uint32_t peak = 0;
  std::vector<std::uint32_t> values;
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    values.push_back(bytes);
    // The first entry seeds the peak even when it is 0 bytes; ties keep the first tile in
    // peak_sram order.
    if (values.size() == 1 || bytes > peak) {
      peak = bytes;
      peak_tile = tile;
    }
  }
  std::sort(values.begin(), values.end());
  // With an even count this picks the lower of the two middle values; for 4 values that is index
  // 1.
  const std::uint32_t median = values[(values.size() - 1) / 2];
  table.row("peak SRAM", fmt::format("{} largest, on {}; median {} over {} {}", format_bytes(peak),
                                     tile_position(peak_tile, topology), format_bytes(median),
                                     group_digits(values.size()), values.size() == 1 ? "tile" : "tiles"));
}

}  // namespace

std::string summary_report(const Workload& workload, const Schedule& schedule,
                           const std::vector<LoweredExchangePhase>& exchanges,
                           const vorn_exchange::Topology& topology) {
  // Rows appear in call order: workload, schedule counts, exchanges, then peak SRAM.
  Table table;
  add_workload_row(table, workload);
  add_schedule_rows(table, schedule, count_schedule(schedule));
  add_exchange_rows(table, total_exchanges(exchanges));
  add_peak_sram_row(table, schedule, topology);
  return table.render();
}

}  // namespace vorn_view
