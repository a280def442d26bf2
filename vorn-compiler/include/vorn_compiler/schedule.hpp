// The schedule model: the records every planner produces and the exchange
// lowering consumes, the compiler options and their validity rules.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vorn_compiler/error.hpp"
#include "vorn_compiler/text_map.hpp"
#include "vorn_package/memory_map.hpp"
#include "vorn_support/debug.hpp"

namespace vorn_exchange {
class Topology;
}

namespace vorn_compiler {

// Index into a graph's tensor list. Messages print the bare number
// (`id.value`); the debug form is `TensorId(n)`.
struct TensorId {
  std::uint64_t value = 0;
  auto operator<=>(const TensorId&) const = default;
};

// Index into a graph's operation list; debug form `OpId(n)`.
struct OpId {
  std::uint64_t value = 0;
  auto operator<=>(const OpId&) const = default;
};

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  bool operator==(const Layout&) const = default;
};

struct SpecializationKey {
  std::string operation;
  std::vector<std::uint64_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;
  bool operator==(const SpecializationKey&) const = default;
};

struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  TextMap metadata;
  bool operator==(const KernelCommand&) const = default;
};

struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  bool operator==(const Transfer&) const = default;
};

struct Phase {
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };

  std::variant<Compute, Exchange> value;
  bool operator==(const Phase&) const = default;

  [[nodiscard]] bool is_compute() const noexcept { return std::holds_alternative<Compute>(value); }
  [[nodiscard]] bool is_exchange() const noexcept { return std::holds_alternative<Exchange>(value); }
  [[nodiscard]] const Compute* compute() const noexcept { return std::get_if<Compute>(&value); }
  [[nodiscard]] Compute* compute() noexcept { return std::get_if<Compute>(&value); }
  [[nodiscard]] const Exchange* exchange() const noexcept { return std::get_if<Exchange>(&value); }
  [[nodiscard]] Exchange* exchange() noexcept { return std::get_if<Exchange>(&value); }
};

struct AllocationKind {
  // The tensor's own storage on a tile of its layout.
  struct Home {
    bool operator==(const Home&) const = default;
  };
  // A receive buffer for the exchange phase with index `phase`.
  struct ExchangeStaging {
    std::uint64_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };

  std::variant<Home, ExchangeStaging> value;
  bool operator==(const AllocationKind&) const = default;

  [[nodiscard]] bool is_home() const noexcept { return std::holds_alternative<Home>(value); }
  [[nodiscard]] const ExchangeStaging* staging() const noexcept { return std::get_if<ExchangeStaging>(&value); }
};

struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;  // exclusive
  AllocationKind kind;
  bool operator==(const Allocation&) const = default;
};

struct LoweredExchangePhase;
struct LoweredTileProgram;

struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  bool operator==(const Schedule&) const = default;

  // Lowers every exchange phase into encoded per-tile exchange programs.
  [[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
      const vorn_exchange::Topology& topology) const;

  // Lowers the whole schedule into one step list per tile.
  [[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const vorn_exchange::Topology& topology) const;
};

struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;  // exclusive
  bool operator==(const MemoryArena&) const = default;
};

struct CompilerOptions {
  std::uint16_t tile_count = 64;
  std::uint32_t exchange_base = vorn_package::VORN21_EXCHANGE_WINDOW_BASE;
  std::uint32_t exchange_limit = vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT;
  std::vector<MemoryArena> data_arenas{
      {vorn_package::VORN21_LOW_DATA_BASE, vorn_package::VORN21_LOW_DATA_LIMIT},
      {vorn_package::VORN21_HIGH_DATA_BASE, vorn_package::VORN21_HIGH_DATA_LIMIT}};

  bool operator==(const CompilerOptions&) const = default;

  // The defaults: 64 tiles, the staging window 0x50000..0x58000 and the two
  // data arenas around the interleaved region.
  [[nodiscard]] static CompilerOptions default_options() { return CompilerOptions{}; }
};

// Whether the options obey the validity rules of compilation: the eight
// rules of the staging window and the arenas' order, and every arena inside
// the tile's SRAM (ending at or before VORN21_SRAM_LIMIT).
[[nodiscard]] bool options_are_valid(const CompilerOptions& options) noexcept;

}  // namespace vorn_compiler

template <>
struct std::hash<vorn_compiler::TensorId> {
  std::size_t operator()(const vorn_compiler::TensorId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
template <>
struct std::hash<vorn_compiler::OpId> {
  std::size_t operator()(const vorn_compiler::OpId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

#define VORN_DEBUG_FORMATTER(Type)                                                         \
  template <>                                                                              \
  struct fmt::formatter<Type> : vorn_support::DebugFormatter {                             \
    fmt::format_context::iterator format(const Type& value, fmt::format_context& ctx) const; \
  }

VORN_DEBUG_FORMATTER(vorn_compiler::TensorId);
VORN_DEBUG_FORMATTER(vorn_compiler::OpId);
VORN_DEBUG_FORMATTER(vorn_compiler::Sharding);
VORN_DEBUG_FORMATTER(vorn_compiler::Layout);
VORN_DEBUG_FORMATTER(vorn_compiler::SpecializationKey);
VORN_DEBUG_FORMATTER(vorn_compiler::KernelCommand);
VORN_DEBUG_FORMATTER(vorn_compiler::Transfer);
VORN_DEBUG_FORMATTER(vorn_compiler::Phase);
VORN_DEBUG_FORMATTER(vorn_compiler::AllocationKind);
VORN_DEBUG_FORMATTER(vorn_compiler::Allocation);
VORN_DEBUG_FORMATTER(vorn_compiler::Schedule);
VORN_DEBUG_FORMATTER(vorn_compiler::MemoryArena);
VORN_DEBUG_FORMATTER(vorn_compiler::CompilerOptions);
