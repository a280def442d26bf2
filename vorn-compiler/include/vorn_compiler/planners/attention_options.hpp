// The options of FlashAttentionConfig, as vornc's attention command offers
// them. The record holds 0 in every field, as the planner's contract states;
// `defaults` gives the front ends' defaults.
#pragma once

#include <type_traits>

#include "vorn_compiler/planners/attention.hpp"
#include "vorn_support/options.hpp"

namespace vorn_compiler::attention {

constexpr auto describe_options(std::type_identity<FlashAttentionConfig>) {
  using namespace vorn_support::option_building;
  using C = FlashAttentionConfig;
  return options<C>(option("batch", &C::batch_size, "batch size").required(),
                    option("sequence", &C::sequence_length, "rows of queries, keys and values").required(),
                    option("hidden", &C::hidden_size, "model width").required(),
                    option("heads", &C::attention_heads, "attention heads").required(),
                    option("query-rows", &C::query_block_rows, "query block rows (0: the planner chooses)"),
                    option("key-rows", &C::key_block_rows, "key block rows (0: the planner chooses)"),
                    option("tiles", &C::tile_count, "tiles available"),
                    option("data-base", &C::data_base, "first byte of each tile's data window").hexadecimal(),
                    option("data-limit", &C::data_limit, "end of each tile's data window").hexadecimal());
}

// Every tile and the data window 0xa0000..0xe8000; the planner chooses the
// block rows.
constexpr FlashAttentionConfig defaults(std::type_identity<FlashAttentionConfig>) {
  FlashAttentionConfig config;
  config.tile_count = 1472;
  config.data_base = 0xa0000;
  config.data_limit = 0xe8000;
  return config;
}

}  // namespace vorn_compiler::attention
