#include "schedule.hpp"

#include <pybind11/stl.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "errors.hpp"
#include "json_records.hpp"
#include "records.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_python {

using namespace vorn_compiler;

std::optional<std::string> emit_json(const std::optional<std::filesystem::path>& file,
                                     const std::function<void(vornc::Output&)>& write) {
  if (file) {
    without_gil([&] {
      vornc::AtomicFileOutput out(file->string());
      write(out);
      out.commit();
    });
    return std::nullopt;
  }
  return without_gil([&] {
    vornc::StringOutput out;
    write(out);
    return out.take();
  });
}

ListView<LoweredExchangePhase> lower_exchanges(const Schedule& schedule) {
  auto lowered = without_gil([&] { return schedule.lower_exchanges(vorn_exchange::Topology::tarsk()); });
  return own_list(unwrap(std::move(lowered)));
}

ListView<LoweredTileProgram> lower_tile_programs(const Schedule& schedule) {
  auto lowered = without_gil([&] { return schedule.lower_tile_programs(vorn_exchange::Topology::tarsk()); });
  return own_list(unwrap(std::move(lowered)));
}

void bind_schedule(py::module_& m) {
  py::class_<Schedule, std::shared_ptr<Schedule>>(
      m, "Schedule",
      "What every planner produces and the lowering consumes: layouts, phases, SRAM allocations, the tile\n"
      "count and each tile's SRAM peak. Lists are views into the schedule: len() costs nothing and no\n"
      "record is copied until it is read.")
      .def_property_readonly(
          "layouts", [](const std::shared_ptr<Schedule>& s) { return view(s, s->layouts); },
          "one Layout per graph tensor (empty for the planners' schedules)")
      .def_property_readonly(
          "phases", [](const std::shared_ptr<Schedule>& s) { return view(s, s->phases); }, "the phases, in order")
      .def_property_readonly(
          "allocations", [](const std::shared_ptr<Schedule>& s) { return view(s, s->allocations); },
          "every SRAM region")
      .def_readonly("tile_count", &Schedule::tile_count)
      .def_readonly("peak_sram", &Schedule::peak_sram, "largest SRAM use in bytes, by tile, as a dict")
      .def("lower_exchanges", &lower_exchanges,
           "Lowers every exchange phase for the tarsk board into encoded per-tile exchange programs.\n"
           "Returns an ExchangePhaseList; raises CompileError when the lowering fails.")
      .def("lower_tile_programs", &lower_tile_programs,
           "Lowers the whole schedule for the tarsk board into one step list per tile.\n"
           "Returns a TileProgramList; raises CompileError when the lowering fails.")
      .def(
          "to_json",
          [](const Schedule& s, const std::optional<std::filesystem::path>& file) {
            return emit_json(file, [&](vornc::Output& out) { vornc::write_schedule(out, s); });
          },
          py::arg("file") = py::none(),
          "The JSON text vornc --emit schedule prints, without its final newline. With file, writes it\n"
          "there whole or not at all (OSError when it cannot) and returns None.")
      .def_static(
          "from_json", [](std::string_view text) { return own(read_json(text, vornc::read_schedule)); },
          py::arg("text"),
          "Reads a schedule from its JSON form (as to_json and vornc --emit schedule write it), strictly:\n"
          "a missing, unknown or out-of-range field raises ValueError naming it.")
      .def("__repr__", [](const Schedule& s) {
        std::size_t compute = 0;
        for (const Phase& phase : s.phases) compute += phase.is_compute() ? 1U : 0U;
        return fmt::format("<vorn.Schedule of {} phases ({} compute, {} exchange), {} allocations, {} tiles>",
                           s.phases.size(), compute, s.phases.size() - compute, s.allocations.size(), s.tile_count);
      });
}

}  // namespace vorn_python
