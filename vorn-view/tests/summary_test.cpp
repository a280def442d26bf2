// The summary report's figures on a hand-built schedule.
#include <gtest/gtest.h>

#include "vorn_view/summary.hpp"

namespace vorn_view {
namespace {

using namespace vorn_compiler;

TEST(Summary, NumbersAndUnits) {
  // Commas go every three digits from the right, up to the largest 64-bit value.
  const std::pair<std::uint64_t, const char*> grouped[] = {{0, "0"},
                                                           {999, "999"},
                                                           {1000, "1,000"},
                                                           {123456, "123,456"},
                                                           {1234567, "1,234,567"},
                                                           {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& [value, text] : grouped) EXPECT_EQ(group_digits(value), text);
  // Below 1024 the value is shown in plain bytes, and above that with two decimals in binary
  // units. For example 1536 / 1024 = 1.50 KiB, and 7311306752 / 2^30 ≈ 6.809 gives 6.81 GiB.
  const std::pair<std::uint64_t, const char*> bytes[] = {
      {0, "0 B"},         {1023, "1023 B"},      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"}, {1048576, "1.00 MiB"}, {7311306752ull, "6.81 GiB"}};
  for (const auto& [value, text] : bytes) EXPECT_EQ(format_bytes(value), text);
}

TEST(Summary, ReportsLargestAndMedianSramAndExchangeCosts) {
  Schedule schedule;
  // More tiles than the 1472 the board has, so tile 1999 can be reported as "not on the board".
  schedule.tile_count = 2000;
  KernelCommand command;
  command.specialization.operation = "matmul";
  command.tile = 3;
  KernelCommand other = command;
  other.specialization.operation = "add";
  other.tile = 4;
  // Two 1024-byte transfers from tile 0 give "2, 2.00 KiB moved".
  schedule.phases.push_back(
      Phase{Phase::Exchange{{Transfer{0, 1, TensorId{0}, 1024}, Transfer{0, 2, TensorId{0}, 1024}}}});
  // matmul runs twice on tile 3 and add once on tile 4. With tiles 0, 1 and 2 from the transfers,
  // that makes 5 tiles used, and kernels are listed by name with their counts.
  schedule.phases.push_back(Phase{Phase::Compute{OpId{0}, {command, other, command}}});
  // Four tiles: the median is the lower middle value; the largest is on a
  // tile the board does not have.
  schedule.peak_sram = {{0, 4096}, {1, 1024}, {2, 2048}, {1999, 8192}};

  LoweredExchangePhase first{0, {}, ExchangeCost{1, 300, 256}};
  LoweredExchangeEpoch epoch;
  LoweredExchangeGroup group;
  group.destination_tiles = {1, 2};
  // One group with two destinations and one with a single destination make 1 of 2 groups
  // multicast, giving 50.0%.
  epoch.groups = {group, group};
  epoch.groups[1].destination_tiles = {1};
  first.epochs.push_back(epoch);
  // Phase 5 is not in the schedule, yet its 700 cycles still count: 300 + 700 = 1,000, and it is
  // the largest.
  LoweredExchangePhase second{5, {}, ExchangeCost{1, 700, 0}};

  const std::string report =
      summary_report(Workload{"test", {{"size", "3"}}}, schedule, {first, second}, vorn_exchange::Topology::tarsk());
  EXPECT_EQ(report,
            "workload         test: size 3\n"
            "tiles            5 used of 2,000\n"
            "phases           2: 1 compute, 1 exchange\n"
            "kernel commands  3\n"
            "                 1  add\n"
            "                 2  matmul\n"
            "transfers        2, 2.00 KiB moved\n"
            "exchange groups  2, 50.0% multicast, 1.00 KiB payload\n"
            "exchange cycles  1,000 in all, largest 700 in phase 5\n"
            "peak SRAM        8.00 KiB largest, on tile 1999 (not on the board); median 2.00 KiB over 4 tiles\n");

  // With a single tile, the median and the largest are the same value.
  schedule.peak_sram = {{1, 4096}};
  const std::string single = summary_report(Workload{"test", {}}, schedule, {}, vorn_exchange::Topology::tarsk());
  EXPECT_NE(single.find("exchange groups  0, 0.0% multicast, 0 B payload\n"), std::string::npos) << single;
  EXPECT_NE(single.find("exchange cycles  0\n"), std::string::npos) << single;
  // Logical tile 1 is physical tile 2: row 0, column 0 (lane 2).
  EXPECT_NE(single.find("4.00 KiB largest, on tile 1 (row 0, column 0); median 4.00 KiB over 1 tile"),
            std::string::npos)
      << single;
}

}  // namespace
}  // namespace vorn_view
