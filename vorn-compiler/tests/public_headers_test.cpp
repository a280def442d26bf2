// Every public header that declares a function returning a record makes that
// record complete: this file includes only the planner's header (and the
// topology it is lowered for) and uses what the lowering returns.
#include "vorn_compiler/gemm.hpp"
#include "vorn_exchange/topology.hpp"

#include <gtest/gtest.h>

namespace vorn_compiler {
namespace {

TEST(PublicHeaders, APlannersHeaderIsEnoughToLowerItsPlan) {
  const auto plan =
      plan_blocked_gemm(BlockedGemmConfig{24, 128, 128, 64, 64, 12, 8, 0xa0000, 0xe8000, GemmDataType::F32});
  ASSERT_TRUE(plan.has_value());
  const auto topology = vorn_exchange::Topology::tarsk();
  const auto programs = plan->schedule.lower_tile_programs(topology);
  ASSERT_TRUE(programs.has_value());
  EXPECT_EQ(programs->size(), 8U);
  EXPECT_FALSE(programs->front().steps.empty());
  const auto exchanges = plan->schedule.lower_exchanges(topology);
  ASSERT_TRUE(exchanges.has_value());
  EXPECT_GE(exchanges->front().epochs.front().row_for(7).size(), 9U);
}

}  // namespace
}  // namespace vorn_compiler
