// Fuzz entry of the schedule reader (vorn_json, behind vornc lower) and the
// lowering behind it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

#include "entries.hpp"
#include "lower_plan.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_json/json.hpp"
#include "vorn_support/output.hpp"
#include "vorn_verify/verify.hpp"

namespace vorn_fuzz {

void schedule_reader(std::span<const std::uint8_t> input) {
  constexpr std::string_view target = "schedule_reader";
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const auto schedule = vorn_json::read_schedule(text);
  const auto valid = vorn_json::validate(text);
  // The reader's lexer and an independent JSON parser agree on which texts
  // are JSON at all; the reader and the validation agree on every verdict
  // about the text itself (malformed, or a repeated key) and its message.
  // A NUL byte is never JSON (neither white space nor allowed in a text),
  // but that parser ends its input at one, so such texts are the lexer's
  // alone to refuse.
  const bool malformed = !valid && valid.error().failure == vorn_json::ReadFailure::Malformed;
  const bool has_nul = text.find('\0') != std::string_view::npos;
  if (has_nul ? !malformed : malformed == nlohmann::json::accept(text)) {
    fuzz_failure(target, fmt::format("the lexer {} a text the parser {}", malformed ? "refuses" : "accepts",
                                     malformed ? "accepts" : "refuses"));
  }
  if (!valid && (schedule || schedule.error().message != valid.error().message)) {
    fuzz_failure(target, fmt::format("validation refuses '{}' but the reader {}", valid.error().message,
                                     schedule ? "reads the text" : "says '" + schedule.error().message + "'"));
  }
  if (!schedule) {
    if (valid && schedule.error().failure != vorn_json::ReadFailure::Content) {
      fuzz_failure(target, fmt::format("a valid text refused as malformed: {}", schedule.error().message));
    }
    return;
  }

  // What is written for a schedule that was read reads back as the same schedule.
  vorn_support::StringOutput out;
  (void)vorn_json::write_schedule(out, *schedule);
  const auto reread = vorn_json::read_schedule(out.take());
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
