#include "vorn_verify/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn_compiler/attention.hpp"
#include "vorn_compiler/compile.hpp"
#include "vorn_compiler/encoder.hpp"
#include "vorn_compiler/gemm.hpp"
#include "vorn_compiler/gemm_tuning.hpp"
#include "vorn_compiler/lowering.hpp"
#include "vorn_compiler/mlp.hpp"
#include "vorn_exchange/decode.hpp"
#include "vorn_exchange/disassemble.hpp"
#include "vorn_exchange/words.hpp"

namespace vorn_verify {
namespace {

using namespace vorn_compiler;
using vorn_exchange::Topology;

template <typename T>
T require(Result<T> result) {
  if (!result) throw std::runtime_error(fmt::format("{}", result.error()));
  return std::move(*result);
}

Allocation region(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                  std::uint64_t live_from, std::uint64_t live_until, AllocationKind kind) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, kind};
}
AllocationKind home() { return AllocationKind{AllocationKind::Home{}}; }
AllocationKind staged(std::uint64_t phase) { return AllocationKind{AllocationKind::ExchangeStaging{phase}}; }

// One exchange phase; every tensor t lives at home on its source tiles at
// 0x62000 + 0x4000 t and is staged on each destination at 0x50000 + 0x400 t.
Schedule exchange_schedule(std::vector<Transfer> transfers, std::uint16_t tiles = 16) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (const Transfer& t : transfers) {
    const auto tensor = static_cast<std::uint32_t>(t.tensor.value);
    const auto has = [&](std::uint16_t tile, bool is_home) {
      return std::any_of(schedule.allocations.begin(), schedule.allocations.end(), [&](const Allocation& a) {
        return a.tensor == t.tensor && a.tile == tile && a.kind.is_home() == is_home;
      });
    };
    if (!has(t.source_tile, true)) {
      schedule.allocations.push_back(region(tensor, t.source_tile, 0x62000 + 0x4000 * tensor, t.bytes, 0, 1, home()));
    }
    if (!has(t.destination_tile, false)) {
      schedule.allocations.push_back(
          region(tensor, t.destination_tile, 0x50000 + 0x400 * tensor, t.bytes, 0, 1, staged(0)));
    }
  }
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  return schedule;
}

// Tile 3 sends tensor 0 to tile 1, which relays it back to tile 3... and on to 5.
Schedule relay_schedule() {
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.allocations = {region(0, 3, 0x62000, 256, 0, 1, home()), region(0, 1, 0x50400, 256, 0, 1, staged(0)),
                          region(0, 5, 0x50800, 256, 0, 1, staged(0))};
  schedule.phases.push_back(Phase{Phase::Exchange{{Transfer{3, 1, TensorId{0}, 256}, Transfer{1, 5, TensorId{0}, 256}}}});
  return schedule;
}

Schedule all_to_all(std::uint16_t tiles) {
  std::vector<Transfer> transfers;
  Schedule schedule;
  schedule.tile_count = tiles;
  for (std::uint16_t s = 0; s < tiles; ++s) {
    schedule.allocations.push_back(region(s, s, 0x62000, 4, 0, 1, home()));
    for (std::uint16_t d = 0; d < tiles; ++d) {
      if (d == s) continue;
      transfers.push_back(Transfer{s, d, TensorId{s}, 4});
      schedule.allocations.push_back(region(s, d, 0x50000 + 4u * s, 4, 0, 1, staged(0)));
    }
  }
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  return schedule;
}

Schedule encoder(EncoderConfig config, std::uint16_t tiles) {
  CompilerOptions options;
  options.tile_count = tiles;
  return require(compile(require(encoder_graph(config)), options));
}

Schedule gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t tiles, GemmDataType type) {
  const std::uint16_t row_block = choose_gemm_row_block(rows, 32, columns, 64, tiles).value();
  return require(plan_blocked_gemm(
                     BlockedGemmConfig{rows, inner, columns, 64, 32, row_block, tiles, 0xa0000, 0xe8000, type}))
      .schedule;
}

Schedule attention_plan(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden, std::uint16_t query_rows) {
  return require(attention::plan_flash_attention(attention::FlashAttentionConfig{.batch_size = batch,
                                                           .sequence_length = sequence,
                                                           .hidden_size = hidden,
                                                           .attention_heads = 16,
                                                           .query_block_rows = query_rows,
                                                           .key_block_rows = 0,
                                                           .tile_count = 1472,
                                                           .data_base = 0xA0000,
                                                           .data_limit = 0xE8000}))
      .schedule;
}

std::string describe(const ExchangeVerification& result) {
  std::string out = fmt::format("{} violations", result.violation_count);
  for (std::size_t i = 0; i < std::min<std::size_t>(result.violations.size(), 10); ++i) {
    out += fmt::format("\n  {}", result.violations[i]);
  }
  return out;
}

struct Workload {
  const char* name;
  std::function<Schedule()> build;
};

TEST(VerifyExchanges, LoweringsOfEveryWorkloadVerifyClean) {
  const Topology topology = Topology::tarsk();
  const std::vector<Workload> workloads = {
      {"default encoder", [] { return encoder(EncoderConfig::default_config(), 64); }},
      {"encoder 64/128/512 on 256 tiles", [] { return encoder(EncoderConfig{64, 128, 8, 512}, 256); }},
      {"relay", relay_schedule},
      {"ring of 16", [] {
         std::vector<Transfer> ring;
         for (std::uint16_t s = 0; s < 16; ++s) ring.push_back({s, static_cast<std::uint16_t>((s + 1) % 16), TensorId{s}, 4});
         return exchange_schedule(ring);
       }},
      {"all-to-all of 64", [] { return all_to_all(64); }},
      {"GEMM 128^3 F32", [] { return gemm(128, 128, 128, 1472, GemmDataType::F32); }},
      {"GEMM 200x128x256 F16 on 60 tiles", [] { return gemm(200, 128, 256, 60, GemmDataType::F16); }},
      {"GEMM 256x192x320 on 9 tiles (several waves)", [] { return gemm(256, 192, 320, 9, GemmDataType::F32); }},
      {"MLP 3 layers on 32 tiles", [] {
         return require(mlp::plan_blocked_mlp(mlp::BlockedMlpConfig{64, 256, 3, 64, 64, 64, 32, 0xa0000, 0xe8000,
                                                                    GemmDataType::F32}))
             .schedule;
       }},
      {"attention 1x128x768", [] { return attention_plan(1, 128, 768, 16); }},
      {"attention 5x128x1152", [] { return attention_plan(5, 128, 1152, 16); }},
      {"attention 8x256x1024 automatic blocks", [] { return attention_plan(8, 256, 1024, 0); }},
      {"attention 1x1024x1152 striped keys", [] { return attention_plan(1, 1024, 1152, 0); }},
  };
  for (const Workload& w : workloads) {
    const Schedule schedule = w.build();
    const auto lowered = schedule.lower_exchanges(topology);
    ASSERT_TRUE(lowered) << w.name << ": " << fmt::format("{}", lowered.error());
    const ExchangeVerification result = verify_exchanges(schedule, *lowered, topology);
    EXPECT_TRUE(result.proven()) << w.name << ": " << describe(result);
    EXPECT_EQ(result.phases, lowered->size()) << w.name;
  }
}

}  // namespace
}  // namespace vorn_verify
