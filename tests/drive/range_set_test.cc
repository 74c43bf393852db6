/*
 * Checks RangeSet over half-open [begin, end) ranges. Add merges ranges that touch or overlap and
 * returns how many bytes it newly covers. PresentRun gives the length of the covered run from a
 * start point, stopping at end. The steps in the first test share one set, so each expected result
 * depends on the steps before it.
 */
#include "drive/range_set.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using drive::RangeSet;

std::vector<std::pair<uint64_t, uint64_t>> RangesOf(const RangeSet& set) {
  return {set.Ranges().begin(), set.Ranges().end()};
}

TEST(RangeSetTest, AddMergesAndCountsNewBytes) {
  struct Step {
    uint64_t begin;
    uint64_t end;
    uint64_t added;
    std::vector<std::pair<uint64_t, uint64_t>> after;
  };
  // The last step covers 100 bytes, but {5,40} and {60,70} already hold 35 + 10 = 45, so it adds
  // 55.
  const Step steps[] = {
      {10, 20, 10, {{10, 20}}},
      {30, 40, 10, {{10, 20}, {30, 40}}},
      {20, 30, 10, {{10, 40}}},  // Touching on both sides: one range.
      {15, 35, 0, {{10, 40}}},   // Inside.
      {5, 12, 5, {{5, 40}}},     // Overlapping the start.
      {50, 50, 0, {{5, 40}}},    // Empty.
      {60, 70, 10, {{5, 40}, {60, 70}}},
      {0, 100, 55, {{0, 100}}},  // Over everything.
  };
  RangeSet set;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.begin) + "-" + std::to_string(step.end));
    EXPECT_EQ(step.added, set.Add(step.begin, step.end));
    EXPECT_EQ(step.after, RangesOf(set));
  }
  EXPECT_EQ(100u, set.Bytes());
  set.Clear();
  EXPECT_EQ(0u, set.Bytes());
  EXPECT_EQ(0u, set.Count());
}

TEST(RangeSetTest, PresentRunAndContains) {
  RangeSet set;
  set.Add(10, 20);
  set.Add(30, 40);
  // {15,17,2} stops at end; {20,100,0} starts at an excluded end; {39,100,1} covers one byte; a
  // run never crosses a gap.
  struct Case {
    uint64_t at;
    uint64_t end;
    uint64_t run;
  } const cases[] = {
      {0, 100, 0},  {10, 100, 10}, {15, 100, 5}, {15, 17, 2},
      {20, 100, 0}, {39, 100, 1},  {40, 100, 0}, {35, 35, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "-" + std::to_string(c.end));
    EXPECT_EQ(c.run, set.PresentRun(c.at, c.end));
  }
  EXPECT_TRUE(set.Contains(10, 20));
  // An empty range counts as contained.
  EXPECT_TRUE(set.Contains(12, 12));
  EXPECT_FALSE(set.Contains(10, 21));
  EXPECT_FALSE(set.Contains(19, 31));
}

}  // namespace
