/*
 * Tests for Topology, which maps logical tile ids to physical ones. The built-in tarsk board is
 * checked against worked pairs and shown to be a permutation of 0 to 1471. Lookups past the end
 * return a tile error naming the logical id, and lists given to from_list are checked for
 * duplicates and out-of-range entries. The last test pins the text form of each ExchangeError
 * kind.
 */
#include "vorn_exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using vorn_exchange::ExchangeError;
using vorn_exchange::Topology;

TEST(Topology, TarskMapsTheBoardWalk) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  const Case cases[] = {{0, 0},     {1, 2},     {2, 64},    {3, 66},    {44, 1408}, {45, 1410},
                        {46, 1409}, {47, 1411}, {48, 1345}, {1470, 61}, {1471, 63}};
  const Topology tarsk = Topology::tarsk();
  // The free function and the member lookup must both agree with every pair.
  for (const Case& c : cases) {
    EXPECT_EQ(vorn_exchange::tarsk_logical_to_physical(c.logical), c.physical) << c.logical;
    EXPECT_EQ(tarsk.physical(c.logical), c.physical) << c.logical;
  }
}

TEST(Topology, TarskIdsArePermutationOfTheBoard) {
  const Topology tarsk = Topology::tarsk();
  ASSERT_EQ(tarsk.tile_count(), 1472u);
  std::vector<std::uint16_t> ids(tarsk.logical_to_physical().begin(), tarsk.logical_to_physical().end());
  std::ranges::sort(ids);
  // After sorting, entry i equals i for every i only if each physical id appears exactly once.
  for (std::uint16_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i);
}

TEST(Topology, OutOfRangeTileIsAnError) {
  const Topology tarsk = Topology::tarsk();
  EXPECT_EQ(tarsk.physical(1472), std::unexpected(ExchangeError::tile(1472)));
  EXPECT_EQ(tarsk.physical(65535), std::unexpected(ExchangeError::tile(65535)));
}

TEST(Topology, CallerSuppliedListsAreValidated) {
  const auto small = Topology::from_list({5, 3, 9});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->tile_count(), 3u);
  EXPECT_EQ(small->physical(1), 3);
  EXPECT_EQ(small->physical(3), std::unexpected(ExchangeError::tile(3)));
  EXPECT_EQ(Topology::from_list({5, 3, 5}), std::unexpected(ExchangeError::duplicate_tile()));
  // 0x7ff is accepted and 0x800 is refused. The error carries the entry's position, 2, and not its
  // value.
  EXPECT_EQ(Topology::from_list({5, 0x7ff, 0x800}), std::unexpected(ExchangeError::tile(2)));
  // An empty list is valid and gives a topology with no tiles.
  EXPECT_EQ(Topology::from_list({}).value().tile_count(), 0u);
}

TEST(ExchangeError, DebugForms) {
  struct Case {
    ExchangeError error;
    const char* text;
  };
  const Case cases[] = {
      {ExchangeError::tile(1472), "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "DuplicateTile"},
      {ExchangeError::count(0), "Count(0)"},
      {ExchangeError::receiver_set(), "ReceiverSet"},
      {ExchangeError::schedule("sender delay"), "Schedule(\"sender delay\")"},
      {ExchangeError::address(6), "Address(6)"},
      {ExchangeError::host_packet(), "HostPacket"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

}  // namespace
