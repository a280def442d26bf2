#include "vorn_ir/options.hpp"

#include "vorn_package/memory_map.hpp"

namespace vorn_compiler {

bool options_are_valid(const CompilerOptions& options) noexcept {
  if (options.tile_count == 0) return false;
  if (options.exchange_base < vorn_package::VORN21_EXCHANGE_WINDOW_BASE) return false;
  if (options.exchange_limit > vorn_package::VORN21_EXCHANGE_WINDOW_LIMIT) return false;
  if (options.exchange_base >= options.exchange_limit) return false;
  if (options.data_arenas.empty()) return false;
  for (const MemoryArena& arena : options.data_arenas) {
    if (arena.base >= arena.limit) return false;
    if (arena.base < options.exchange_limit) return false;
    // Data placed past the end of SRAM would be written nowhere.
    if (arena.limit > vorn_package::VORN21_SRAM_LIMIT) return false;
  }
  for (std::size_t i = 1; i < options.data_arenas.size(); ++i) {
    const MemoryArena& first = options.data_arenas[i - 1];
    const MemoryArena& second = options.data_arenas[i];
    if (first.base >= second.base || first.limit > second.base) return false;
  }
  return true;
}

}  // namespace vorn_compiler
