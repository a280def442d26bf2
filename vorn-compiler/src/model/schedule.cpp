/*
 * Checks that a CompilerOptions value describes a usable memory layout, and gives the schedule
 * model's types fmt formatters for debug output. options_are_valid is a standalone predicate with
 * no shared state. Each formatter writes its value as a braced record of named fields. Composite
 * types such as KernelCommand, Phase, Allocation, Schedule and CompilerOptions pass their fields
 * back to fmt, so the formatters of member types nest inside the outer record.
 */
#include "vorn_compiler/schedule.hpp"

#include "vorn_package/memory_map.hpp"

namespace vorn_compiler {

// Returns false at the first broken rule. The rules are: at least one tile; an exchange window
// inside the board's window bounds and not empty; at least one data arena; every arena not empty,
// starting at or above the exchange limit and ending within SRAM; and arenas sorted by base
// without overlap. Nothing here bounds tile_count from above.
bool options_are_valid(const CompilerOptions& options) noexcept {
  if (options.tile_count == 0) return false;
  if (options.exchange_base < vorn_package::VORN21_EXCHANGE_WINDOW_BASE) return false;
  if (options.exchange_limit > vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT) return false;
  // Run after both bound checks, this also refuses base == limit, which is an empty window.
  if (options.exchange_base >= options.exchange_limit) return false;
  if (options.data_arenas.empty()) return false;
  for (const MemoryArena& arena : options.data_arenas) {
    if (arena.base >= arena.limit) return false;
    // An arena may begin exactly at exchange_limit, because limits are exclusive ends, as the base
    // >= limit checks imply.
    if (arena.base < options.exchange_limit) return false;
    // Data placed past the end of SRAM would be written nowhere.
    if (arena.limit > vorn_package::VORN21_SRAM_LIMIT) return false;
  }
  // Only neighbours are compared: sorted bases plus no overlap between neighbours rules out
  // overlap between any two arenas. For example, [0x1000,0x2000) followed by [0x2000,0x3000)
  // passes because touching is allowed. [0x1000,0x2400) followed by [0x2000,0x3000) fails because
  // 0x2400 > 0x2000.
  for (std::size_t i = 1; i < options.data_arenas.size(); ++i) {
    const MemoryArena& first = options.data_arenas[i - 1];
    const MemoryArena& second = options.data_arenas[i];
    // Because bases must strictly rise, two arenas with the same base are refused even if one of
    // them would be empty.
    if (first.base >= second.base || first.limit > second.base) return false;
  }
  return true;
}

}  // namespace vorn_compiler

using fmt::format_context;
using fmt::format_to;

format_context::iterator fmt::formatter<vorn_compiler::TensorId>::format(const vorn_compiler::TensorId& id,
                                                                          format_context& ctx) const {
  return format_to(ctx.out(), "TensorId({})", id.value);
}

format_context::iterator fmt::formatter<vorn_compiler::OpId>::format(const vorn_compiler::OpId& id,
                                                                      format_context& ctx) const {
  return format_to(ctx.out(), "OpId({})", id.value);
}

format_context::iterator fmt::formatter<vorn_compiler::Sharding>::format(const vorn_compiler::Sharding& s,
                                                                          format_context& ctx) const {
  using vorn_compiler::Sharding;
  // Any value that is not one of the first three prints as Heads, including a value outside the
  // named enumerators.
  const char* name = s == Sharding::Replicated ? "Replicated"
                     : s == Sharding::Rows     ? "Rows"
                     : s == Sharding::Columns  ? "Columns"
                                               : "Heads";
  return format_to(ctx.out(), "{}", name);
}

format_context::iterator fmt::formatter<vorn_compiler::Layout>::format(const vorn_compiler::Layout& l,
                                                                        format_context& ctx) const {
  // In fmt's syntax, doubled braces print as literal braces, so only the single {} fields are
  // substituted.
  return format_to(ctx.out(), "Layout {{ tensor: {}, tiles: {}, sharding: {}, alignment: {} }}", l.tensor, l.tiles,
                   l.sharding, l.alignment);
}

format_context::iterator fmt::formatter<vorn_compiler::SpecializationKey>::format(
    const vorn_compiler::SpecializationKey& k, format_context& ctx) const {
  // The {:?} specifier asks fmt for the debug form of operation and role; for strings, this adds
  // quotes and escapes.
  return format_to(ctx.out(),
                   "SpecializationKey {{ operation: {:?}, shape: {}, worker_count: {}, role: {:?}, alignment: {} }}",
                   k.operation, k.shape, k.worker_count, k.role, k.alignment);
}

format_context::iterator fmt::formatter<vorn_compiler::KernelCommand>::format(const vorn_compiler::KernelCommand& c,
                                                                               format_context& ctx) const {
  return format_to(ctx.out(),
                   "KernelCommand {{ tile: {}, output: {}, inputs: {}, arguments: {}, specialization: {}, metadata: {} }}",
                   c.tile, c.output, c.inputs, c.arguments, c.specialization, c.metadata);
}

format_context::iterator fmt::formatter<vorn_compiler::Transfer>::format(const vorn_compiler::Transfer& t,
                                                                          format_context& ctx) const {
  return format_to(ctx.out(), "Transfer {{ source_tile: {}, destination_tile: {}, tensor: {}, bytes: {} }}",
                   t.source_tile, t.destination_tile, t.tensor, t.bytes);
}

format_context::iterator fmt::formatter<vorn_compiler::Phase>::format(const vorn_compiler::Phase& p,
                                                                       format_context& ctx) const {
  // A phase is expected to hold either a compute part or an exchange part. When compute() yields
  // null, the result of exchange() is dereferenced directly, so every Phase must carry one of the
  // two.
  if (const auto* c = p.compute()) return format_to(ctx.out(), "Compute {{ op: {}, commands: {} }}", c->op, c->commands);
  return format_to(ctx.out(), "Exchange {{ transfers: {} }}", p.exchange()->transfers);
}

format_context::iterator fmt::formatter<vorn_compiler::AllocationKind>::format(
    const vorn_compiler::AllocationKind& k, format_context& ctx) const {
  // Any kind that is not staging prints as Home.
  if (const auto* s = k.staging()) return format_to(ctx.out(), "ExchangeStaging {{ phase: {} }}", s->phase);
  return format_to(ctx.out(), "Home");
}

format_context::iterator fmt::formatter<vorn_compiler::Allocation>::format(const vorn_compiler::Allocation& a,
                                                                            format_context& ctx) const {
  return format_to(ctx.out(),
                   "Allocation {{ tensor: {}, tile: {}, address: {}, size: {}, live_from: {}, live_until: {}, kind: {} }}",
                   a.tensor, a.tile, a.address, a.size, a.live_from, a.live_until, a.kind);
}

format_context::iterator fmt::formatter<vorn_compiler::Schedule>::format(const vorn_compiler::Schedule& s,
                                                                          format_context& ctx) const {
  return format_to(ctx.out(),
                   "Schedule {{ layouts: {}, phases: {}, allocations: {}, tile_count: {}, peak_sram: {} }}",
                   s.layouts, s.phases, s.allocations, s.tile_count, s.peak_sram);
}

format_context::iterator fmt::formatter<vorn_compiler::MemoryArena>::format(const vorn_compiler::MemoryArena& a,
                                                                             format_context& ctx) const {
  return format_to(ctx.out(), "MemoryArena {{ base: {}, limit: {} }}", a.base, a.limit);
}

format_context::iterator fmt::formatter<vorn_compiler::CompilerOptions>::format(
    const vorn_compiler::CompilerOptions& o, format_context& ctx) const {
  return format_to(ctx.out(),
                   "CompilerOptions {{ tile_count: {}, exchange_base: {}, exchange_limit: {}, data_arenas: {} }}",
                   o.tile_count, o.exchange_base, o.exchange_limit, o.data_arenas);
}
