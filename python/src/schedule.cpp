/*
 * Binds the Schedule class to Python: its lists are views that share ownership of the schedule,
 * its lowering methods target the tarsk topology, and to_json writes through emit_json. emit_json
 * runs a writer with the GIL released and wraps the target in InterruptibleOutput. Before each
 * write, that wrapper takes the GIL back to run pending signal handlers, so Ctrl-C stops a long
 * write. An interrupted write leaves the handler's exception pending, and emit_json rethrows it
 * once the GIL is held again. For a file, the output is committed only after an uninterrupted
 * write.
 */
#include "schedule.hpp"

#include <pybind11/stl.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "errors.hpp"
#include "records.hpp"
#include "vorn_exchange/topology.hpp"
#include "vorn_json/json.hpp"

namespace vorn_python {

using namespace vorn_compiler;

namespace {

// Hands the bytes on to `target`, first letting Python run the handlers of
// the signals that arrived meanwhile (the library installs none of its own).
// When a handler raises (KeyboardInterrupt for Ctrl-C), the output fails,
// which stops the writer, and the exception stays pending for the caller.
class InterruptibleOutput final : public vorn_support::Output {
 public:
  // Holds only a reference, so the target must outlive the wrapper, as both uses in emit_json
  // ensure.
  explicit InterruptibleOutput(vorn_support::Output& target) : target_(target) {}

  // Lets emit_json tell an interruption from an I/O failure, since both appear as a failed output.
  [[nodiscard]] bool interrupted() const noexcept { return interrupted_; }

 protected:
  // The GIL is held only for the signal check and released before the bytes go on, so a slow
  // target never blocks other Python threads.
  std::expected<void, vorn_support::OutputError> write_through(std::string_view bytes) override {
    {
      // emit_json calls the writer with the GIL released, and PyErr_CheckSignals needs the GIL.
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) {
        interrupted_ = true;
        return std::unexpected(vorn_support::OutputError{"interrupted"});
      }
    }
    // The target's status is returned, so a failing target stops the writer in the same way an
    // interruption does.
    target_.write(bytes);
    return target_.status();
  }

 private:
  vorn_support::Output& target_;
  bool interrupted_ = false;
};

// Sets OSError with the output's message and hands it to pybind11 as the pending Python error.
[[noreturn]] void raise_os_error(const vorn_support::OutputError& error) {
  PyErr_SetString(PyExc_OSError, error.message.c_str());
  throw py::error_already_set();
}

}  // namespace

// Returns the text when no file is given and nullopt after writing a file; the writer never needs
// to know which.
std::optional<std::string> emit_json(const std::optional<std::filesystem::path>& file,
                                     const std::function<void(vorn_support::Output&)>& write) {
  // Set inside the GIL-free lambdas and read after them, once the GIL is back.
  bool interrupted = false;
  if (file) {
    const auto committed = without_gil([&]() -> std::expected<void, vorn_support::OutputError> {
      // The file is opened outside the GIL; a failure to open is returned before any writing
      // starts.
      vorn_support::AtomicFileOutput target(file->string());
      if (target.failed()) return target.status();
      InterruptibleOutput out(target);
      write(out);
      (void)out.flush();
      // Not committed when interrupted: the temporary file goes with `target`.
      interrupted = out.interrupted();
      // Returning success here skips the commit; the check that follows the lambda turns the flag
      // into the pending exception.
      if (interrupted) return {};
      return target.commit();
    });
    if (interrupted) throw py::error_already_set();
    if (!committed) raise_os_error(committed.error());
    // A signal that came while the file was made durable and put in place.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return std::nullopt;
  }
  std::string text = without_gil([&] {
    vorn_support::StringOutput target;
    InterruptibleOutput out(target);
    write(out);
    (void)out.flush();
    interrupted = out.interrupted();
    return target.take();
  });
  // Text that was cut short by an interruption is discarded, because the pending exception is
  // raised instead of returning it.
  if (interrupted || PyErr_CheckSignals() != 0) throw py::error_already_set();
  return text;
}

ListView<LoweredExchangePhase> lower_exchanges(const Schedule& schedule) {
  // Lowers without the GIL for the fixed tarsk topology; unwrap turns a failed lowering into the
  // raised error, and own_list gives Python a view list that owns the lowered phases.
  auto lowered = without_gil([&] { return schedule.lower_exchanges(vorn_exchange::Topology::tarsk()); });
  return own_list(unwrap(std::move(lowered)));
}

ListView<LoweredTileProgram> lower_tile_programs(const Schedule& schedule) {
  auto lowered = without_gil([&] { return schedule.lower_tile_programs(vorn_exchange::Topology::tarsk()); });
  return own_list(unwrap(std::move(lowered)));
}

// The shared_ptr holder lets each view keep the schedule alive after the Python Schedule object is
// gone.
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
            // The writer serialises the schedule into whatever output emit_json supplies, a file
            // or a string.
            return emit_json(file, [&](vorn_support::Output& out) { vorn_json::write_schedule(out, s); });
          },
          py::arg("file") = py::none(),
          "The JSON text vornc --emit schedule prints, without its final newline. With file, writes it\n"
          "there whole or not at all (OSError when it cannot) and returns None. Ctrl-C while it writes\n"
          "raises KeyboardInterrupt and leaves no file behind.")
      .def_static(
          "from_json", [](std::string_view text) { return own(read_json(text, vorn_json::read_schedule)); },
          py::arg("text"),
          "Reads a schedule from its JSON form (as to_json and vornc --emit schedule write it), strictly:\n"
          "a missing, unknown or out-of-range field raises ValueError naming it, and so does a schedule\n"
          "that cannot run (a tile not below tile_count, an allocation past the end of SRAM, a receive\n"
          "buffer outside the exchange window, an operand with no live allocation), naming the field\n"
          "and the rule.")
      .def("__repr__", [](const Schedule& s) {
        // A phase that is not compute counts as exchange: 5 phases with 3 compute print "(3
        // compute, 2 exchange)".
        std::size_t compute = 0;
        for (const Phase& phase : s.phases) compute += phase.is_compute() ? 1U : 0U;
        return fmt::format("<vorn.Schedule of {} phases ({} compute, {} exchange), {} allocations, {} tiles>",
                           s.phases.size(), compute, s.phases.size() - compute, s.allocations.size(), s.tile_count);
      });
}

}  // namespace vorn_python
