// UDP port pairs: the first pair, two inputs, release, going round the range
// to a free lower pair, a full range, and the range the plug-in gives.
#include "stream/port_pair_allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// No socket is bound here: the allocator only keeps the books.
TEST(PortPairAllocatorTest, PairsRiseThroughTheRangeAndReleasePerInput) {
  PortPairAllocator a(50000, 1000);
  EXPECT_EQ(a.firstPort, 50000);
  EXPECT_EQ(a.lastPort, 51998);
  struct Step {
    uint32_t device, input;
    uint16_t expected;
  } steps[] = {{1, 0, 50000}, {1, 0, 50002}, {2, 0, 50004}, {1, 1, 50006}};
  for (const Step& step : steps) {
    uint16_t port = 1;
    ASSERT_TRUE(a.AllocatePair(step.device, step.input, port));
    EXPECT_EQ(port, step.expected);
    EXPECT_TRUE(a.IsHeld(port));
    EXPECT_TRUE(a.IsHeld(static_cast<uint16_t>(port + 1)));
  }
  EXPECT_EQ(a.PairsHeldBy(1, 0), 2u);
  a.ReleasePairs(1, 0);  // both pairs of that input, and only those
  EXPECT_FALSE(a.IsHeld(50000));
  EXPECT_FALSE(a.IsHeld(50003));
  EXPECT_TRUE(a.IsHeld(50004));
  EXPECT_TRUE(a.IsHeld(50006));
  EXPECT_EQ(a.FreePorts(), 2000u - 4u);
  uint16_t port = 0;
  ASSERT_TRUE(a.AllocatePair(1, 0, port));
  EXPECT_EQ(port, 50008);  // onwards, not back into the freed pairs yet
}

TEST(PortPairAllocatorTest, AfterTheLastPairTheSearchStartsAgainAtTheFirst) {
  PortPairAllocator a(50000, 1000);
  a.nextPort = 51998;
  uint16_t port = 0;
  ASSERT_TRUE(a.AllocatePair(1, 0, port));
  EXPECT_EQ(port, 51998);
  ASSERT_TRUE(a.AllocatePair(1, 0, port));
  EXPECT_EQ(port, 50000);
}

// Every pair from nextPort to the end held, a lower one free: it is found.
TEST(PortPairAllocatorTest, AFreeLowerPairIsFoundAndOnlyAFullRangeFails) {
  PortPairAllocator a(45800, 4);  // 45800, 45802, 45804, 45806
  uint16_t port = 0;
  for (uint16_t expected : {45800, 45802, 45804, 45806}) {
    ASSERT_TRUE(a.AllocatePair(static_cast<uint32_t>(expected), 0, port));
    EXPECT_EQ(port, expected);
  }
  // All held: fails at once, rtpPort 0, nothing changes.
  EXPECT_FALSE(a.AllocatePair(9, 9, port));
  EXPECT_EQ(port, 0);
  EXPECT_EQ(a.FreePorts(), 0u);
  a.ReleasePairs(45802, 0);
  a.nextPort = 45804;  // 45804 and 45806 still held
  ASSERT_TRUE(a.AllocatePair(9, 9, port));
  EXPECT_EQ(port, 45802);
  EXPECT_EQ(a.nextPort, 45804);
  EXPECT_FALSE(a.AllocatePair(9, 9, port));
}

TEST(PortPairAllocatorTest, RangeEdges) {
  struct Case {
    uint16_t first;
    int32_t count;
    uint16_t firstPort, lastPort;
    uint64_t freePorts;
  } cases[] = {
      {50001, 10, 50000, 50018, 20},  // rounded down to even
      {65530, 10, 65530, 65534, 6},   // cut where the ports end
      {45000, 0, 45000, 45000, 0},    // no pairs at all
      {45000, -3, 45000, 45000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    PortPairAllocator a(c.first, c.count);
    EXPECT_EQ(a.firstPort, c.firstPort);
    EXPECT_EQ(a.lastPort, c.lastPort);
    EXPECT_EQ(a.FreePorts(), c.freePorts);
    std::vector<uint16_t> got;
    uint16_t port = 0;
    while (got.size() < 100 && a.AllocatePair(1, 1, port)) got.push_back(port);
    EXPECT_EQ(got.size(), c.freePorts / 2);
    for (uint16_t p : got) EXPECT_TRUE(p >= c.firstPort && p <= c.lastPort && p % 2 == 0);
  }
}

TEST(PortPairAllocatorTest, TheProcessWideOneTakesThePluginsRange) {
  PortPairAllocator& a = PortPairAllocator::Instance();
  EXPECT_EQ(&a, &PortPairAllocator::Instance());
  EXPECT_EQ(a.firstPort, 50000);
  EXPECT_EQ(a.lastPort, 51998);
  EXPECT_EQ(a.FreePorts(), 2000u);
}

}  // namespace
