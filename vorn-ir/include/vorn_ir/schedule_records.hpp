// The parts of a schedule: where tensors live (Layout), what each phase does
// (kernel commands of a compute phase, transfers of an exchange phase) and
// the regions of tile SRAM that hold the data (Allocation). Schedule itself
// is in vorn_ir/schedule.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vorn_ir/ids.hpp"
#include "vorn_ir/text_map.hpp"
#include "vorn_support/describe.hpp"

namespace vorn_compiler {

// The enumerators carry explicit numbers 0 to 3, and the field list further down names them in the
// same order, so a new sharding gets the next number and a matching named entry there.
enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

// Where one tensor is stored: the tiles that hold it, how it is divided among them and the
// alignment of its storage, compared field by field by the defaulted operator==.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  bool operator==(const Layout&) const = default;
};

// What a kernel command was built for; `operation` is the name a kernel table entry matches
// (KernelSpec::name), and `shape` has that entry's shape_rank extents, none of them 0, from which
// kernel_arguments derives the arguments of all but Carried kernels.
struct SpecializationKey {
  std::string operation;
  std::vector<std::uint64_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;
  bool operator==(const SpecializationKey&) const = default;
};

// One kernel run on tile `tile` that reads `inputs` and writes `output`; `metadata` can hold
// entries such as SCORE_ROW_STRIDE that the attention softmax and merge commands read beside their
// shape.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  TextMap metadata;
  bool operator==(const KernelCommand&) const = default;
};

// One tensor's bytes from one tile to another; the exchange lowering coalesces these into
// LoweredExchangeGroup sends that share a source tile, tensor and byte count but list one or more
// destination tiles.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  bool operator==(const Transfer&) const = default;
};

// A phase holds exactly one of its two kinds; its position in Schedule::phases is the index that
// ExchangeStaging::phase and LoweredExchangePhase::phase refer to.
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
  // The pointer accessors return nullptr when the phase holds the other kind, so a caller either
  // tests the pointer or checks is_compute or is_exchange first.
  [[nodiscard]] const Compute* compute() const noexcept { return std::get_if<Compute>(&value); }
  [[nodiscard]] Compute* compute() noexcept { return std::get_if<Compute>(&value); }
  [[nodiscard]] const Exchange* exchange() const noexcept { return std::get_if<Exchange>(&value); }
  [[nodiscard]] Exchange* exchange() noexcept { return std::get_if<Exchange>(&value); }
};

// Tells a tensor's own storage apart from a buffer that receives it during one exchange phase;
// only staging() carries data, the phase index.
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

// A byte region [address, address + size) on one tile, occupied from live_from up to but not
// including live_until; with live_from 2 and live_until 5 it is held at 2, 3 and 4.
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

// Field lists: the one place each record's fields are named, in order.

constexpr auto describe(std::type_identity<Sharding>) {
  using namespace vorn_support::describing;
  return enumeration(named(Sharding::Replicated, "Replicated"), named(Sharding::Rows, "Rows"),
                     named(Sharding::Columns, "Columns"), named(Sharding::Heads, "Heads"));
}

constexpr auto describe(std::type_identity<Layout>) {
  using namespace vorn_support::describing;
  return record<Layout>("Layout", member("tensor", &Layout::tensor), member("tiles", &Layout::tiles),
                        member("sharding", &Layout::sharding), member("alignment", &Layout::alignment));
}

constexpr auto describe(std::type_identity<SpecializationKey>) {
  using namespace vorn_support::describing;
  using K = SpecializationKey;
  return record<K>("SpecializationKey", member("operation", &K::operation), member("shape", &K::shape),
                   member("worker_count", &K::worker_count), member("role", &K::role),
                   member("alignment", &K::alignment));
}

constexpr auto describe(std::type_identity<KernelCommand>) {
  using namespace vorn_support::describing;
  using C = KernelCommand;
  return record<C>("KernelCommand", member("tile", &C::tile), member("output", &C::output),
                   member("inputs", &C::inputs), member("arguments", &C::arguments),
                   member("specialization", &C::specialization), member("metadata", &C::metadata));
}

constexpr auto describe(std::type_identity<Transfer>) {
  using namespace vorn_support::describing;
  using T = Transfer;
  return record<T>("Transfer", member("source_tile", &T::source_tile), member("destination_tile", &T::destination_tile),
                   member("tensor", &T::tensor), member("bytes", &T::bytes));
}

constexpr auto describe(std::type_identity<Phase::Compute>) {
  using namespace vorn_support::describing;
  using C = Phase::Compute;
  return record<C>("Compute", member("op", &C::op), member("commands", &C::commands));
}

constexpr auto describe(std::type_identity<Phase::Exchange>) {
  using namespace vorn_support::describing;
  return record<Phase::Exchange>("Exchange", member("transfers", &Phase::Exchange::transfers));
}

constexpr auto describe(std::type_identity<Phase>) {
  using namespace vorn_support::describing;
  // Phase names no fields of its own: it is described through its variant, and the Compute and
  // Exchange field lists above supply the names and fields of each alternative.
  return alternatives(&Phase::value);
}

constexpr auto describe(std::type_identity<AllocationKind::Home>) {
  using namespace vorn_support::describing;
  // Home has no fields, so its record lists none and any two Home values compare equal.
  return record<AllocationKind::Home>("Home");
}

constexpr auto describe(std::type_identity<AllocationKind::ExchangeStaging>) {
  using namespace vorn_support::describing;
  using S = AllocationKind::ExchangeStaging;
  return record<S>("ExchangeStaging", member("phase", &S::phase));
}

constexpr auto describe(std::type_identity<AllocationKind>) {
  using namespace vorn_support::describing;
  // AllocationKind, like Phase, is described through its variant, relying on the Home and
  // ExchangeStaging field lists just above.
  return alternatives(&AllocationKind::value);
}

constexpr auto describe(std::type_identity<Allocation>) {
  using namespace vorn_support::describing;
  using A = Allocation;
  // The member order here is the order the fields are declared in Allocation, as every other field
  // list in this file keeps for its record.
  return record<A>("Allocation", member("tensor", &A::tensor), member("tile", &A::tile), member("address", &A::address),
                   member("size", &A::size), member("live_from", &A::live_from), member("live_until", &A::live_until),
                   member("kind", &A::kind));
}

}  // namespace vorn_compiler
