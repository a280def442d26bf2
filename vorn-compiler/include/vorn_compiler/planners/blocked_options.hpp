// The options of the blocked products' configurations (BlockedGemmConfig,
// BlockedMlpConfig), as vornc's gemm and mlp commands offer them. The
// records hold 0 in every field, as their planners' contract states, so the
// defaults the front ends offer are given by `defaults` beside the options.
// A row block of 0 is the word "auto": the front ends tune it
// (choose_gemm_row_block_for) before planning.
#pragma once

#include <cstdint>
#include <type_traits>

#include "vorn_compiler/planners/gemm.hpp"
#include "vorn_compiler/planners/mlp.hpp"
#include "vorn_support/options.hpp"

namespace vorn_compiler {

namespace blocked_options {

// The settings every blocked product shares, after its own shape.
template <typename C>
constexpr auto shared() {
  using namespace vorn_support::option_building;
  return std::tuple{
      option("block", &C::block_dimension, "output column block width"),
      option("inner-block", &C::inner_block_dimension, "inner block depth"),
      option("row-block", &C::row_block_dimension, "most rows of one row shard, or auto (the tuned choice)")
          .words(word(std::uint16_t{0}, "auto")),
      option("tiles", &C::tile_count, "tiles used"),
      option("data-base", &C::data_base, "first byte of the resident data window").hexadecimal(),
      option("data-limit", &C::data_limit, "end of the resident data window").hexadecimal(),
      option("type", &C::data_type, "element type")
          .words(word(GemmDataType{GemmDataType::F32}, "f32"), word(GemmDataType{GemmDataType::F16}, "f16"))};
}

// The defaults of the shared settings: 64-column blocks, the tuned row
// block, every tile, the data window 0xa0000..0xe8000, F32.
template <typename C>
constexpr C with_shared_defaults(C config, std::uint16_t inner_block) {
  config.block_dimension = 64;
  config.inner_block_dimension = inner_block;
  config.row_block_dimension = 0;
  config.tile_count = 1472;
  config.data_base = 0xa0000;
  config.data_limit = 0xe8000;
  config.data_type = GemmDataType::F32;
  return config;
}

}  // namespace blocked_options

constexpr auto describe_options(std::type_identity<BlockedGemmConfig>) {
  using namespace vorn_support::option_building;
  using C = BlockedGemmConfig;
  return std::apply(
      [](auto... more) {
        return options<C>(option("rows", &C::rows, "rows of the left operand and of the output").required(),
                          option("inner", &C::inner_dimension, "left columns = right rows").required(),
                          option("columns", &C::columns, "right and output columns").required(), more...);
      },
      blocked_options::shared<C>());
}

// The defaults the front ends offer; the inner block is 32.
constexpr BlockedGemmConfig defaults(std::type_identity<BlockedGemmConfig>) {
  return blocked_options::with_shared_defaults(BlockedGemmConfig{}, 32);
}

namespace mlp {

constexpr auto describe_options(std::type_identity<BlockedMlpConfig>) {
  using namespace vorn_support::option_building;
  using C = BlockedMlpConfig;
  return std::apply(
      [](auto... more) {
        return options<C>(
            option("batch", &C::batch, "rows of the activations").required(),
            option("width", &C::width, "columns of the activations; weights are width x width").required(),
            option("layers", &C::layers, "number of layers").required(), more...);
      },
      blocked_options::shared<C>());
}

// The defaults the front ends offer; the inner block is 64, equal to the
// block, so the layer boundaries fuse.
constexpr BlockedMlpConfig defaults(std::type_identity<BlockedMlpConfig>) {
  return blocked_options::with_shared_defaults(BlockedMlpConfig{}, 64);
}

}  // namespace mlp

}  // namespace vorn_compiler
