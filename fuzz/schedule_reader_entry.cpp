// Fuzz entry of vornc lower's schedule reader and the lowering behind it.
#include <fmt/format.h>

#include <expected>
#include <string_view>

#include "entries.hpp"
#include "json_records.hpp"
#include "lower_plan.hpp"
#include "output.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_verify/verify.hpp"

namespace vorn_fuzz {

void schedule_reader(std::span<const std::uint8_t> input) {
  constexpr std::string_view target = "schedule_reader";
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  // vornc lower reads in one pass; the document reader behind --exchanges
  // and the tests must agree with it on every text, errors included.
  const auto schedule = vornc::read_schedule_text(text);
  const auto document = vornc::parse_json(text);
  const auto from_document =
      document ? vornc::read_schedule(*document)
               : std::expected<vorn_compiler::Schedule, std::string>(std::unexpected(document.error()));
  if (schedule.has_value() != from_document.has_value()) {
    fuzz_failure(target, fmt::format("the two readers disagree: one-pass {}, document {}",
                                     schedule ? "read" : schedule.error().message,
                                     from_document ? "read" : from_document.error()));
  }
  if (!schedule) {
    if (schedule.error().message != from_document.error()) {
      fuzz_failure(target, fmt::format("the two readers refuse differently: '{}' and '{}'", schedule.error().message,
                                       from_document.error()));
    }
    return;
  }
  if (!(*schedule == *from_document)) fuzz_failure(target, "the two readers read different schedules");

  // What vornc writes for a schedule it read reads back as the same schedule.
  vornc::StringOutput out;
  vornc::write_schedule(out, *schedule);
  const auto reread = vornc::read_schedule_text(out.take());
  if (!reread) fuzz_failure(target, fmt::format("written schedule does not read: {}", reread.error().message));
  if (!(*reread == *schedule)) fuzz_failure(target, "schedule changed in a write/read round trip");

  // Any schedule may fail to lower, but never crash or hang it; one that
  // lowers must verify.
  if (!small_enough_to_lower(*schedule)) return;
  const vorn_exchange::Topology topology = vorn_exchange::Topology::tarsk();
  const auto exchanges = schedule->lower_exchanges(topology);
  if (exchanges) {
    const auto verification =
        vorn_verify::verify_exchanges(*schedule, *exchanges, topology, {.recorded_violations = 1});
    if (!verification.proven()) {
      fuzz_failure(target,
                   fmt::format("a lowered schedule does not verify: {}", verification.violations.front().message));
    }
  }
  (void)schedule->lower_tile_programs(topology);
}

}  // namespace vorn_fuzz
