/*
 * Binds vorn.verify and the result classes it returns. verify accepts a Schedule or a gemm, mlp or
 * attention plan and takes the schedule out of it through schedule_of. It uses the lowered
 * exchanges the caller gives, or lowers the schedule for tarsk, then checks them outside the GIL.
 * The results are held by shared_ptr, so the violations view keeps its ExchangeVerification alive.
 */
#include "verify.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "arguments.hpp"
#include "errors.hpp"
#include "planners.hpp"
#include "schedule.hpp"
#include "views.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_verify/report.hpp"
#include "vorn_verify/verify.hpp"

namespace vorn_python {

namespace {

using vorn_compiler::LoweredExchangePhase;
using vorn_compiler::Schedule;
using vorn_verify::ExchangeVerification;
using vorn_verify::Violation;

// What vorn.verify takes: a schedule, or a plan whose schedule it verifies.
using Verifiable = std::variant<std::shared_ptr<Schedule>, std::shared_ptr<GemmPlan>, std::shared_ptr<MlpPlan>,
                                std::shared_ptr<AttentionPlan>>;

// For a plan, the reference points into the plan object that the variant's shared_ptr holds, so it
// stays valid as long as `planned` does.
const Schedule& schedule_of(const Verifiable& planned) {
  return std::visit(
      [](const auto& held) -> const Schedule& {
        // decay_t strips the reference and const that *held carries, so only the Schedule
        // alternative matches.
        if constexpr (std::is_same_v<std::decay_t<decltype(*held)>, Schedule>) {
          return *held;
        } else {
          return held->plan.schedule;
        }
      },
      planned);
}

std::shared_ptr<ExchangeVerification> verify(const Verifiable& planned,
                                             const std::optional<ListView<LoweredExchangePhase>>& exchanges,
                                             const py::int_& recorded_violations) {
  // The cap on recorded details is converted from the Python int before any work; violations
  // beyond it are still counted.
  const vorn_verify::VerifyOptions options{number<std::size_t>("recorded_violations", recorded_violations)};
  const Schedule& schedule = schedule_of(planned);
  // Given exchanges are checked as they are, which lets phases read from JSON be verified against
  // a schedule they may not match; otherwise they are lowered here.
  const ListView<LoweredExchangePhase> lowered = exchanges ? *exchanges : lower_exchanges(schedule);
  // Only C++ data is read inside the lambda, so verification runs with the GIL released, and own
  // wraps the verdict in a shared_ptr.
  return own(without_gil([&] {
    return vorn_verify::verify_exchanges(schedule, *lowered.items, vorn_exchange::Topology::tarsk(), options);
  }));
}

void bind_results(py::module_& m) {
  py::class_<Violation, std::shared_ptr<Violation>>(
      m, "Violation",
      "One thing wrong with a lowered exchange. str() gives the line vornc verify lists for it, repr() its\n"
      "debug form.")
      .def_property_readonly(
          "kind", [](const Violation& v) { return std::string(vorn_verify::kind_name(v.kind)); },
          "the property broken, as vornc names it: 'streams', 'spans', 'receives', 'deliveries', 'addresses',\n"
          "'exclusivity', 'relays' or 'sources'")
      .def_readonly("phase", &Violation::phase, "index of the exchange phase in the schedule's phases")
      .def_readonly("epoch", &Violation::epoch, "index of the epoch in the lowered phase")
      .def_readonly("tiles", &Violation::tiles, "the logical tiles concerned, as a list")
      .def_readonly("cycle", &Violation::cycle, "the epoch cycle concerned; None when no single cycle applies")
      .def_readonly("message", &Violation::message, "what is wrong, in words")
      .def("__str__", &vorn_verify::violation_line)
      .def("__repr__", &debug_form<Violation>);
  // Registered before ExchangeVerification, whose violations property returns this list type.
  bind_list<Violation>(m, "ViolationList", "violations", "The violations a verification recorded, in order.");

  py::class_<ExchangeVerification, std::shared_ptr<ExchangeVerification>>(
      m, "ExchangeVerification",
      "The verdict of vorn.verify: what was read, and every violation found. str() (and text) is the\n"
      "report vornc verify prints.")
      .def_property_readonly(
          "proven", [](const ExchangeVerification& v) { return v.proven(); },
          "True when no violation was found: every word arrives where and when it should")
      .def_readonly("phases", &ExchangeVerification::phases, "lowered exchange phases read")
      .def_readonly("groups", &ExchangeVerification::groups, "groups of their epochs")
      .def_readonly("receive_blocks", &ExchangeVerification::receive_blocks, "receive blocks of the tile streams")
      .def_readonly("words", &ExchangeVerification::words, "words of the tile streams")
      .def_readonly("violation_count", &ExchangeVerification::violation_count, "every violation found, recorded or not")
      .def_property_readonly(
          "violations", [](const std::shared_ptr<ExchangeVerification>& v) { return view(v, v->violations); },
          "the first recorded_violations violations, in phase, epoch and check order (a ViolationList)")
      .def_property_readonly("text", &vorn_verify::report_text,
                             "the report vornc verify (or --verify) prints, byte for byte: the first 50 violations,\n"
                             "how many more there are, and the verdict 'proven: P exchange phases, G groups, R\n"
                             "receive blocks, W words, 0 violations' or 'NOT proven: N violations in P exchange\n"
                             "phases, ...', each ending in a newline")
      .def("__str__",
           [](const ExchangeVerification& v) {
             // report_text ends in a newline; str() drops that last character so that printing the
             // report does not add a blank line.
             std::string text = vorn_verify::report_text(v);
             text.pop_back();
             return text;
           })
      .def("__repr__", [](const ExchangeVerification& v) {
        // Example: "<vorn.ExchangeVerification NOT proven: 2 exchange phases, ...>" when any
        // violation was counted.
        return fmt::format(
            "<vorn.ExchangeVerification {}: {} exchange phases, {} groups, {} receive blocks, {} words, "
            "{} violations>",
            v.proven() ? "proven" : "NOT proven", v.phases, v.groups, v.receive_blocks, v.words, v.violation_count);
      });
}

}  // namespace

void bind_verify(py::module_& m) {
  // The result classes are registered before verify is defined, so pybind11 can name them in
  // verify's signature and convert its return value.
  bind_results(m);
  m.def("verify", &verify, py::arg("schedule"), py::arg("exchanges") = py::none(),
        py::arg("recorded_violations") = 10000,
        R"(Proves a schedule's lowered exchanges right cycle by cycle, or lists what is wrong (vornc verify).

schedule: a Schedule, or a plan (GemmPlan, MlpPlan, AttentionPlan) whose
    schedule is verified.
exchanges: the lowered exchange phases to check (an ExchangePhaseList from
    lower_exchanges() or ExchangePhaseList.from_json(), as vornc verify
    --exchanges reads them); None lowers the schedule for the tarsk board
    first.
recorded_violations: how many violations are kept with their details; all
    are counted.

Returns an ExchangeVerification: proven, the counts, the violations, and
text, the report vornc prints. A violation is a verdict, not an error:
nothing is raised for one. Raises CompileError when the schedule does not
lower. The GIL is released while lowering and verifying.)");
}

}  // namespace vorn_python
