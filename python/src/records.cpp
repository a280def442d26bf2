/*
 * Registers the Python classes for the compiler's records in three groups: schedule records,
 * lowered exchange and tile-program records, and block and attention placements. Every class is
 * held by std::shared_ptr. A nested member is returned through view() together with the owning
 * record's shared pointer, which is why those getters take a shared_ptr rather than a reference.
 * Tensor ids become plain integers through id() and ids(), and text maps become dicts. Records
 * that are one of several kinds (Phase, LoweredTileStep) raise AttributeError through no_field
 * when asked for another kind's field. bind_records is the one entry point and runs the three
 * groups.
 */
#include "records.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors.hpp"
#include "views.hpp"
#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/schedule.hpp"
#include "vorn_compiler/tile_program.hpp"
#include "vorn_exchange/topology.hpp"

namespace vorn_python {

using namespace vorn_compiler;

// Unwraps each TensorId to its raw 64-bit value, keeping the order. An empty input gives an empty
// list. The reserve call sizes the vector once.
std::vector<std::uint64_t> ids(const std::vector<TensorId>& tensors) {
  std::vector<std::uint64_t> values;
  values.reserve(tensors.size());
  for (const TensorId tensor : tensors) values.push_back(tensor.value);
  return values;
}

// Builds each Python str from data() and size(), so the text does not need a terminating null and
// may contain embedded nulls. If the map yields the same key twice, the later value replaces the
// earlier one in the dict.
py::dict dict_of(const TextMap& map) {
  py::dict result;
  for (const auto& [key, value] : map) result[py::str(key.data(), key.size())] = py::str(value.data(), value.size());
  return result;
}

namespace {

// Raised when a variant record is asked for a field of another variant.
[[noreturn]] void no_field(std::string_view record, std::string_view field) {
  // Raises AttributeError rather than another exception so that Python's hasattr and getattr
  // defaults treat the field as absent. For example, ("Compute phase", "transfers") gives "a
  // Compute phase has no transfers". Because it is [[noreturn]], callers may end without a return
  // after calling it.
  throw py::attribute_error(fmt::format("a {} has no {}", record, field));
}

// Returns a reference into `phase` itself, so it is valid only while that Phase lives. An Exchange
// phase raises, naming both Compute-only fields at once.
const Phase::Compute& compute_of(const Phase& phase) {
  if (const auto* compute = phase.compute()) return *compute;
  no_field("Exchange phase", "op or commands");
}

// Mirrors compute_of: a Compute phase asked for transfers raises AttributeError.
const Phase::Exchange& exchange_of(const Phase& phase) {
  if (const auto* exchange = phase.exchange()) return *exchange;
  no_field("Compute phase", "transfers");
}

// Binds the records of a schedule, then the list classes that hold them.
void bind_schedule_records(py::module_& m) {
  // Read-only view of a Layout: the tensor comes out as its integer id, and the sharding comes out
  // as the debug_form text of the enum value.
  py::class_<Layout, std::shared_ptr<Layout>>(m, "Layout", "Where one tensor of a compiled graph lives.")
      .def_property_readonly(
          "tensor", [](const Layout& l) { return id(l.tensor); }, "the tensor's number")
      .def_readonly("tiles", &Layout::tiles, "the tiles holding a share, as a list")
      .def_property_readonly(
          "sharding", [](const Layout& l) { return debug_form(l.sharding); },
          "'Replicated', 'Rows', 'Columns' or 'Heads'")
      .def_readonly("alignment", &Layout::alignment)
      .def("__repr__", &debug_form<Layout>);

  // All fields are read-only copies exposed directly; __repr__ uses the shared debug_form text.
  py::class_<SpecializationKey, std::shared_ptr<SpecializationKey>>(m, "SpecializationKey",
                                                                    "The kernel variant a command runs.")
      .def_readonly("operation", &SpecializationKey::operation, "kernel operation, e.g. 'gemm_f32_init_small_rows'")
      .def_readonly("shape", &SpecializationKey::shape)
      .def_readonly("worker_count", &SpecializationKey::worker_count)
      .def_readonly("role", &SpecializationKey::role)
      .def_readonly("alignment", &SpecializationKey::alignment)
      .def("__repr__", &debug_form<SpecializationKey>);

  // The specialization getter takes the shared_ptr so that view() can tie the returned key to this
  // command. The other getters work on a plain reference.
  py::class_<KernelCommand, std::shared_ptr<KernelCommand>>(m, "KernelCommand", "One kernel launch on one tile.")
      .def_readonly("tile", &KernelCommand::tile)
      .def_property_readonly(
          "output", [](const KernelCommand& c) { return id(c.output); }, "output tensor number")
      .def_property_readonly(
          "inputs", [](const KernelCommand& c) { return ids(c.inputs); }, "input tensor numbers")
      .def_readonly("arguments", &KernelCommand::arguments)
      .def_property_readonly("specialization",
                             [](const std::shared_ptr<KernelCommand>& c) { return view(c, c->specialization); })
      .def_property_readonly(
          "metadata", [](const KernelCommand& c) { return dict_of(c.metadata); }, "text entries, as a dict")
      .def("__repr__", &debug_form<KernelCommand>);

  // Direction is from source_tile to destination_tile; bytes is the amount sent for this tensor.
  py::class_<Transfer, std::shared_ptr<Transfer>>(m, "Transfer", "Bytes of one tensor sent from one tile to another.")
      .def_readonly("source_tile", &Transfer::source_tile)
      .def_readonly("destination_tile", &Transfer::destination_tile)
      .def_property_readonly("tensor", [](const Transfer& t) { return id(t.tensor); })
      .def_readonly("bytes", &Transfer::bytes)
      .def("__repr__", &debug_form<Transfer>);

  // The kind-specific getters go through compute_of and exchange_of, so a wrong-kind access raises
  // AttributeError instead of reading an absent alternative.
  py::class_<Phase, std::shared_ptr<Phase>>(
      m, "Phase",
      "One step of a schedule: a Compute phase (op, commands) or an Exchange phase (transfers). "
      "Asking one kind for the other's fields raises AttributeError.")
      .def_property_readonly(
          "type", [](const Phase& p) { return p.is_compute() ? "Compute" : "Exchange"; }, "'Compute' or 'Exchange'")
      .def_property_readonly(
          "op", [](const Phase& p) { return id(compute_of(p).op); }, "the operation a Compute phase runs")
      .def_property_readonly(
          "commands", [](const std::shared_ptr<Phase>& p) { return view(p, compute_of(*p).commands); },
          "a Compute phase's kernel commands")
      .def_property_readonly(
          "transfers", [](const std::shared_ptr<Phase>& p) { return view(p, exchange_of(*p).transfers); },
          "an Exchange phase's transfers")
      .def("__repr__", [](const Phase& p) {
        // Checks for Compute first; any phase that is not Compute is treated as Exchange, the same
        // split that the type property uses.
        if (const auto* compute = p.compute()) {
          return fmt::format("<vorn.Phase Compute op {} with {} commands>", compute->op.value,
                             compute->commands.size());
        }
        // For example, "<vorn.Phase Exchange with 3 transfers>" is printed for a phase with three
        // transfers.
        return fmt::format("<vorn.Phase Exchange with {} transfers>", p.exchange()->transfers.size());
      });

  // A region is live over the half-open range [live_from, live_until). kind is Home unless
  // is_home() is false, in which case it is reported as ExchangeStaging.
  py::class_<Allocation, std::shared_ptr<Allocation>>(m, "Allocation",
                                                      "A region of one tile's SRAM, live for a range of phases.")
      .def_property_readonly("tensor", [](const Allocation& a) { return id(a.tensor); })
      .def_readonly("tile", &Allocation::tile)
      .def_readonly("address", &Allocation::address)
      .def_readonly("size", &Allocation::size)
      .def_readonly("live_from", &Allocation::live_from)
      .def_readonly("live_until", &Allocation::live_until, "first phase after the live range")
      .def_property_readonly(
          "kind", [](const Allocation& a) { return a.kind.is_home() ? "Home" : "ExchangeStaging"; },
          "'Home' or 'ExchangeStaging'")
      .def_property_readonly(
          "staging_phase",
          [](const Allocation& a) -> py::object {
            // Only a staging region carries a phase; every other kind yields None. The getter
            // therefore returns py::object so that it can hold either an int or None.
            if (const auto* staging = a.kind.staging()) return py::int_(staging->phase);
            return py::none();
          },
          "the exchange phase a staging region receives in; None for a home")
      .def("__repr__", &debug_form<Allocation>);

  // The list classes are registered after their element classes, so each list's items already have
  // a Python type.
  bind_list<Layout>(m, "LayoutList", "layouts", "A schedule's layouts, one per graph tensor.");
  bind_list<Phase>(m, "PhaseList", "phases", "A schedule's phases, in order.");
  bind_list<KernelCommand>(m, "KernelCommandList", "commands", "A compute phase's kernel commands.");
  bind_list<Transfer>(m, "TransferList", "transfers", "An exchange phase's transfers.");
  bind_list<Allocation>(m, "AllocationList", "allocations", "A schedule's SRAM regions.");
}

// Binds the lowered exchanges (group, epoch, phase) and the per-tile programs (command, step,
// program), then their lists and their JSON entry points.
void bind_lowered_records(py::module_& m) {
  // Plain counts of one estimate: launches, estimated cycles and payload words.
  py::class_<ExchangeCost, std::shared_ptr<ExchangeCost>>(m, "ExchangeCost", "Cost estimate of a lowered exchange.")
      .def_readonly("launches", &ExchangeCost::launches)
      .def_readonly("estimated_cycles", &ExchangeCost::estimated_cycles)
      .def_readonly("payload_words", &ExchangeCost::payload_words)
      .def("__repr__", &debug_form<ExchangeCost>);

  // One source tile sends one tensor's bytes to several destination tiles. sender is a single row,
  // and receivers has one row per destination, in the same order as destination_tiles.
  py::class_<LoweredExchangeGroup, std::shared_ptr<LoweredExchangeGroup>>(
      m, "LoweredExchangeGroup", "One coalesced send with the exchange rows that carry it.")
      .def_readonly("source_tile", &LoweredExchangeGroup::source_tile)
      .def_readonly("destination_tiles", &LoweredExchangeGroup::destination_tiles)
      .def_property_readonly("tensor", [](const LoweredExchangeGroup& g) { return id(g.tensor); })
      .def_readonly("bytes", &LoweredExchangeGroup::bytes)
      .def_property_readonly(
          "addressing", [](const LoweredExchangeGroup& g) { return debug_form(g.addressing); },
          "'Relative' or 'Absolute'")
      .def_readonly("sender", &LoweredExchangeGroup::sender, "the sender's row of 9 words")
      .def_readonly("receivers", &LoweredExchangeGroup::receivers, "one row per destination tile")
      .def("__repr__", &debug_form<LoweredExchangeGroup>);

  // groups and cost go through view() with the epoch's shared pointer. tile_rows is copied out as
  // a dict, and row_for falls back to the idle row for a tile absent from it.
  py::class_<LoweredExchangeEpoch, std::shared_ptr<LoweredExchangeEpoch>>(m, "LoweredExchangeEpoch",
                                                                          "One timeline of an exchange phase.")
      .def_property_readonly("groups",
                             [](const std::shared_ptr<LoweredExchangeEpoch>& e) { return view(e, e->groups); })
      .def_readonly("tile_rows", &LoweredExchangeEpoch::tile_rows,
                    "every taking-part tile's exchange program, as a dict")
      .def_property_readonly("cost", [](const std::shared_ptr<LoweredExchangeEpoch>& e) { return view(e, e->cost); })
      // Methods take the record by reference, never by pointer: pybind11
      // hands a pointer parameter nullptr for None.
      .def(
          "row_for", [](const LoweredExchangeEpoch& e, std::uint16_t tile) { return e.row_for(tile); }, py::arg("tile"),
          "The tile's program for this epoch: its entry of tile_rows, else the idle row.")
      .def("__repr__", [](const LoweredExchangeEpoch& e) {
        // Reports the number of groups and the number of tiles with an entry in tile_rows; an idle
        // tile that is not in tile_rows is not counted.
        return fmt::format("<vorn.LoweredExchangeEpoch of {} groups on {} tiles>", e.groups.size(), e.tile_rows.size());
      });

  py::class_<LoweredExchangePhase, std::shared_ptr<LoweredExchangePhase>>(m, "LoweredExchangePhase",
                                                                          "One exchange phase, lowered.")
      .def_readonly("phase", &LoweredExchangePhase::phase, "index of the exchange phase in the schedule")
      .def_property_readonly("epochs",
                             [](const std::shared_ptr<LoweredExchangePhase>& p) { return view(p, p->epochs); })
      .def_property_readonly("cost", [](const std::shared_ptr<LoweredExchangePhase>& p) { return view(p, p->cost); })
      .def("__repr__", [](const LoweredExchangePhase& p) {
        // The cycle count shown is the phase's total estimated_cycles, not a per-epoch figure.
        return fmt::format("<vorn.LoweredExchangePhase {} with {} epochs, {} cycles>", p.phase, p.epochs.size(),
                           p.cost.estimated_cycles);
      });

  // Same shape as KernelCommand, but with the phase index and the resolved SRAM addresses of its
  // output and inputs added.
  py::class_<LoweredComputeCommand, std::shared_ptr<LoweredComputeCommand>>(
      m, "LoweredComputeCommand", "One kernel launch on one tile with its addresses resolved.")
      .def_property_readonly("op", [](const LoweredComputeCommand& c) { return id(c.op); })
      .def_readonly("phase", &LoweredComputeCommand::phase)
      .def_property_readonly("output", [](const LoweredComputeCommand& c) { return id(c.output); })
      .def_property_readonly("inputs", [](const LoweredComputeCommand& c) { return ids(c.inputs); })
      .def_readonly("output_address", &LoweredComputeCommand::output_address)
      .def_readonly("input_addresses", &LoweredComputeCommand::input_addresses)
      .def_readonly("arguments", &LoweredComputeCommand::arguments)
      .def_property_readonly("specialization",
                             [](const std::shared_ptr<LoweredComputeCommand>& c) { return view(c, c->specialization); })
      .def_property_readonly("metadata", [](const LoweredComputeCommand& c) { return dict_of(c.metadata); })
      .def("__repr__", &debug_form<LoweredComputeCommand>);

  // A step holds one of three alternatives. Every field getter below tests the alternatives in
  // turn and raises AttributeError through no_field when the step has none that carries the field.
  py::class_<LoweredTileStep, std::shared_ptr<LoweredTileStep>>(
      m, "LoweredTileStep",
      "One step of a tile's program: 'Exchange' (phase, epoch, row), 'Compute' (phase, op, command) or "
      "'IdleCompute' (phase, op).")
      .def_property_readonly("type",
                             [](const LoweredTileStep& s) {
                               // Tests Exchange first, then Compute; a step that is neither is
                               // reported as IdleCompute.
                               return s.exchange() ? "Exchange" : s.compute() ? "Compute" : "IdleCompute";
                             })
      .def_property_readonly("phase",
                             [](const LoweredTileStep& s) {
                               // Each kind keeps its phase in a different place: a Compute step
                               // reads it from the command it points to, while Exchange and
                               // IdleCompute steps store it themselves.
                               if (const auto* e = s.exchange()) return e->phase;
                               if (const auto* c = s.compute()) return c->command->phase;
                               return s.idle_compute()->phase;
                             })
      .def_property_readonly("epoch",
                             [](const LoweredTileStep& s) {
                               // Only Exchange steps have an epoch. The lambda's return type comes
                               // from this return, and no_field being [[noreturn]] covers the
                               // other path.
                               if (const auto* e = s.exchange()) return e->epoch;
                               no_field("compute step", "epoch");
                             })
      .def_property_readonly("row",
                             [](const LoweredTileStep& s) {
                               // row is the index of this tile's row within the epoch, and only
                               // Exchange steps have it.
                               if (const auto* e = s.exchange()) return e->row;
                               no_field("compute step", "row");
                             })
      .def_property_readonly("op",
                             [](const LoweredTileStep& s) {
                               // Both Compute and IdleCompute steps have an op: from the command
                               // for Compute, and stored directly for IdleCompute. Only Exchange
                               // steps raise here.
                               if (const auto* c = s.compute()) return id(c->command->op);
                               if (const auto* idle = s.idle_compute()) return id(idle->op);
                               no_field("exchange step", "op");
                             })
      .def_property_readonly("command",
                             [](const std::shared_ptr<LoweredTileStep>& s) {
                               // Returns the command the step points to, wrapped by view() with
                               // the step's shared pointer, so it is handed out together with the
                               // step that refers to it.
                               if (const auto* c = s->compute()) return view(s, *c->command);
                               no_field("step that is not Compute", "command");
                             })
      .def("__repr__", &debug_form<LoweredTileStep>);

  // steps is in execution order, and the program belongs to the single tile given by tile.
  py::class_<LoweredTileProgram, std::shared_ptr<LoweredTileProgram>>(m, "LoweredTileProgram",
                                                                      "One tile's whole program, step by step.")
      .def_readonly("tile", &LoweredTileProgram::tile)
      .def_property_readonly("steps", [](const std::shared_ptr<LoweredTileProgram>& p) { return view(p, p->steps); })
      .def("__repr__", [](const LoweredTileProgram& p) {
        // For example, "<vorn.LoweredTileProgram of tile 4 with 12 steps>".
        return fmt::format("<vorn.LoweredTileProgram of tile {} with {} steps>", p.tile, p.steps.size());
      });

  bind_list<LoweredExchangeGroup>(m, "LoweredExchangeGroupList", "groups", "An epoch's groups, in timeline order.");
  bind_list<LoweredExchangeEpoch>(m, "LoweredExchangeEpochList", "epochs", "A lowered exchange phase's epochs.");
  // Only this list and TileProgramList get to_json. list_json selects write_exchanges for this
  // element type and write_tile_programs for any other.
  bind_list<LoweredExchangePhase>(m, "ExchangePhaseList", "exchange phases",
                                  "Every exchange phase of a schedule, lowered (Schedule.lower_exchanges()).")
      .def("to_json", &list_json<LoweredExchangePhase>, py::arg("file") = py::none(),
           "The JSON text vornc --emit exchanges prints, without its final newline; with file, written there "
           "whole or not at all and None returned.")
      .def_static(
          "from_json", [](std::string_view text) { return own_list(read_json(text, vorn_json::read_exchanges)); },
          py::arg("text"),
          "Reads lowered exchange phases from their JSON form (as to_json and vornc --emit exchanges write\n"
          "them), strictly: a missing, unknown or out-of-range field raises ValueError naming it. What it\n"
          "reads is taken as it is, for vorn.verify(schedule, exchanges=...) to judge.");
  // Steps are bound as their own list so that LoweredTileProgram.steps can return them through
  // view().
  bind_list<LoweredTileStep>(m, "LoweredTileStepList", "steps", "A tile's steps, in execution order.");
  // TileProgramList has no from_json counterpart; only lowered exchange phases can be read back
  // from JSON.
  bind_list<LoweredTileProgram>(m, "TileProgramList", "tile programs",
                                "One program per tile (Schedule.lower_tile_programs()).")
      .def("to_json", &list_json<LoweredTileProgram>, py::arg("file") = py::none(),
           "The JSON text vornc --emit programs prints, without its final newline; with file, written there "
           "whole or not at all and None returned.");
}

// Binds the matrix block placements and the attention task and key/value placements, each followed
// by its list class.
void bind_placements(py::module_& m) {
  py::class_<BlockPlacement, std::shared_ptr<BlockPlacement>>(m, "BlockPlacement", "One matrix block on one tile.")
      .def_property_readonly("tensor", [](const BlockPlacement& b) { return id(b.tensor); })
      .def_readonly("tile", &BlockPlacement::tile)
      .def_readonly("address", &BlockPlacement::address, "the resident copy's address on the tile")
      .def_readonly("block_row", &BlockPlacement::block_row)
      .def_readonly("block_column", &BlockPlacement::block_column)
      .def_readonly("row_start", &BlockPlacement::row_start)
      .def_readonly("rows", &BlockPlacement::rows)
      .def_readonly("column_start", &BlockPlacement::column_start)
      .def_readonly("columns", &BlockPlacement::columns)
      .def("__repr__", &debug_form<BlockPlacement>);
  bind_list<BlockPlacement>(m, "BlockPlacementList", "blocks", "Matrix blocks and where they live.");
  // A list of block lists, one inner list per layer; binding it requires BlockPlacementList to be
  // registered first, as on the line above.
  bind_list<std::vector<BlockPlacement>>(m, "BlockPlacementLists", "block lists", "One list of blocks per layer.");

  using attention::AttentionKeyValuePlacement;
  using attention::AttentionTaskPlacement;
  // One task covers query rows [query_row_start, query_row_start + query_rows) of a single (batch,
  // head) on one tile. Each of its five buffers is exposed as a tensor id plus the matching
  // address.
  py::class_<AttentionTaskPlacement, std::shared_ptr<AttentionTaskPlacement>>(
      m, "AttentionTaskPlacement", "One query block of one (batch, head), with the five buffers of its task.")
      .def_readonly("batch", &AttentionTaskPlacement::batch)
      .def_readonly("head", &AttentionTaskPlacement::head)
      .def_readonly("query_row_start", &AttentionTaskPlacement::query_row_start)
      .def_readonly("query_rows", &AttentionTaskPlacement::query_rows)
      .def_readonly("tile", &AttentionTaskPlacement::tile)
      .def_property_readonly("query", [](const AttentionTaskPlacement& t) { return id(t.query); })
      .def_property_readonly("accumulator", [](const AttentionTaskPlacement& t) { return id(t.accumulator); })
      .def_property_readonly("scores", [](const AttentionTaskPlacement& t) { return id(t.scores); })
      .def_property_readonly("weights", [](const AttentionTaskPlacement& t) { return id(t.weights); })
      .def_property_readonly("output", [](const AttentionTaskPlacement& t) { return id(t.output); })
      .def_readonly("query_address", &AttentionTaskPlacement::query_address)
      .def_readonly("accumulator_address", &AttentionTaskPlacement::accumulator_address)
      .def_readonly("scores_address", &AttentionTaskPlacement::scores_address)
      .def_readonly("weights_address", &AttentionTaskPlacement::weights_address)
      .def_readonly("output_address", &AttentionTaskPlacement::output_address)
      .def("__repr__", &debug_form<AttentionTaskPlacement>);
  // The key and value blocks share one size, matrix_size, and one owner tile, with separate tensor
  // ids and addresses.
  py::class_<AttentionKeyValuePlacement, std::shared_ptr<AttentionKeyValuePlacement>>(
      m, "AttentionKeyValuePlacement", "One key block and its value block on their owner tile.")
      .def_readonly("batch", &AttentionKeyValuePlacement::batch)
      .def_readonly("head", &AttentionKeyValuePlacement::head)
      .def_readonly("key_row_start", &AttentionKeyValuePlacement::key_row_start)
      .def_readonly("key_rows", &AttentionKeyValuePlacement::key_rows)
      .def_readonly("tile", &AttentionKeyValuePlacement::tile)
      .def_property_readonly("key_tensor", [](const AttentionKeyValuePlacement& k) { return id(k.key_tensor); })
      .def_property_readonly("value_tensor", [](const AttentionKeyValuePlacement& k) { return id(k.value_tensor); })
      .def_readonly("key_address", &AttentionKeyValuePlacement::key_address)
      .def_readonly("value_address", &AttentionKeyValuePlacement::value_address)
      .def_readonly("matrix_size", &AttentionKeyValuePlacement::matrix_size,
                    "bytes of the key block and of the value block")
      .def("__repr__", &debug_form<AttentionKeyValuePlacement>);
  bind_list<AttentionTaskPlacement>(m, "AttentionTaskList", "tasks", "Query tasks, one per tile.");
  bind_list<AttentionKeyValuePlacement>(m, "AttentionKeyValueList", "key/value blocks", "Key and value blocks.");
}

}  // namespace

// Runs the schedule records first, then the lowered records, then the placements.
void bind_records(py::module_& m) {
  bind_schedule_records(m);
  bind_lowered_records(m);
  bind_placements(m);
}

}  // namespace vorn_python
