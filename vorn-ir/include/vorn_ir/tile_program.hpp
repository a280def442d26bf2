// Per-tile programs: the records of the last lowering step, which turns the
// phase-major schedule into one tile-major step list per tile, with every
// SRAM address of the compute work resolved and every exchange phase carried
// as the tile's exchange program (or the idle row) for each epoch.
#pragma once

#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "vorn_ir/ids.hpp"
#include "vorn_ir/schedule_records.hpp"
#include "vorn_ir/text_map.hpp"
#include "vorn_support/describe.hpp"
#include "vorn_support/indirect.hpp"

namespace vorn_compiler {

// One kernel launch on one tile with its addresses resolved.
struct LoweredComputeCommand {
  OpId op;
  std::uint64_t phase = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  // Home address of the output on this tile.
  std::uint32_t output_address = 0;
  // Where each input is read from on this tile, parallel to `inputs`.
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  TextMap metadata;

  bool operator==(const LoweredComputeCommand&) const = default;
};

struct LoweredTileStep {
  // The tile's exchange program for one epoch of an exchange phase.
  struct Exchange {
    std::uint64_t phase = 0;
    std::uint64_t epoch = 0;
    std::vector<std::uint32_t> row;
    bool operator==(const Exchange&) const = default;
  };
  // One kernel launch. The command is held out of line: it is five times
  // the size of the other steps, which most steps are.
  struct Compute {
    vorn_support::Indirect<LoweredComputeCommand> command;
    bool operator==(const Compute&) const = default;
  };
  // The tile has no command in this compute phase.
  struct IdleCompute {
    OpId op;
    std::uint64_t phase = 0;
    bool operator==(const IdleCompute&) const = default;
  };

  std::variant<Exchange, Compute, IdleCompute> value;
  bool operator==(const LoweredTileStep&) const = default;

  [[nodiscard]] const Exchange* exchange() const noexcept { return std::get_if<Exchange>(&value); }
  [[nodiscard]] const Compute* compute() const noexcept { return std::get_if<Compute>(&value); }
  [[nodiscard]] const IdleCompute* idle_compute() const noexcept { return std::get_if<IdleCompute>(&value); }
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;  // in execution order

  bool operator==(const LoweredTileProgram&) const = default;
};

// Field lists: the one place each record's fields are named, in order.

constexpr auto describe(std::type_identity<LoweredComputeCommand>) {
  using namespace vorn_support::describing;
  using C = LoweredComputeCommand;
  return record<C>("LoweredComputeCommand", member("op", &C::op), member("phase", &C::phase),
                   member("output", &C::output), member("inputs", &C::inputs),
                   member("output_address", &C::output_address), member("input_addresses", &C::input_addresses),
                   member("arguments", &C::arguments), member("specialization", &C::specialization),
                   member("metadata", &C::metadata));
}

constexpr auto describe(std::type_identity<LoweredTileStep::Exchange>) {
  using namespace vorn_support::describing;
  using E = LoweredTileStep::Exchange;
  return record<E>("Exchange", member("phase", &E::phase), member("epoch", &E::epoch), member("row", &E::row));
}

constexpr auto describe(std::type_identity<LoweredTileStep::Compute>) {
  using namespace vorn_support::describing;
  return wrapper("Compute", member("command", &LoweredTileStep::Compute::command));
}

constexpr auto describe(std::type_identity<LoweredTileStep::IdleCompute>) {
  using namespace vorn_support::describing;
  using I = LoweredTileStep::IdleCompute;
  return record<I>("IdleCompute", member("op", &I::op), member("phase", &I::phase));
}

constexpr auto describe(std::type_identity<LoweredTileStep>) {
  using namespace vorn_support::describing;
  return alternatives(&LoweredTileStep::value);
}

constexpr auto describe(std::type_identity<LoweredTileProgram>) {
  using namespace vorn_support::describing;
  using P = LoweredTileProgram;
  return record<P>("LoweredTileProgram", member("tile", &P::tile), member("steps", &P::steps));
}

}  // namespace vorn_compiler
