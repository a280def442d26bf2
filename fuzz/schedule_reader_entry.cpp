// Fuzz entry of vornc lower's schedule reader and the lowering behind it.
#include <fmt/format.h>

#include <string_view>

#include "entries.hpp"
#include "json_records.hpp"
#include "lower_plan.hpp"
#include "output.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_fuzz {

void schedule_reader(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const auto document = vornc::parse_json(text);
  if (!document) return;
  const auto schedule = vornc::read_schedule(*document);
  if (!schedule) return;

  // What vornc writes for a schedule it read reads back as the same schedule.
  vornc::StringOutput out;
  vornc::write_schedule(out, *schedule);
  const std::string written = out.take();
  const auto reparsed = vornc::parse_json(written);
  if (!reparsed) fuzz_failure("schedule_reader", fmt::format("written schedule does not parse: {}", reparsed.error()));
  const auto reread = vornc::read_schedule(*reparsed);
  if (!reread) fuzz_failure("schedule_reader", fmt::format("written schedule does not read: {}", reread.error()));
  if (!(*reread == *schedule)) fuzz_failure("schedule_reader", "schedule changed in a write/read round trip");

  // Any schedule may fail to lower, but never crash or hang it.
  if (!small_enough_to_lower(*schedule)) return;
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  (void)schedule->lower_exchanges(topology);
  (void)schedule->lower_tile_programs(topology);
}

}  // namespace vorn_fuzz
