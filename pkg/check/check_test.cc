/*
 * Checks that CHECK evaluates its condition once, and that a failed one prints its line and dies.
 */
#include "pkg/check/check.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckTest, PassingCheckDoesNothing) {
  int evaluated = 0;
  CHECK(++evaluated == 1);
  CHECK(evaluated == 1, "with a message");
  EXPECT_EQ(evaluated, 1);  // the condition is evaluated exactly once
}

TEST(CheckDeathTest, FailingCheckReportsConditionAndMessageThenAborts) {
  EXPECT_DEATH(CHECK(1 + 1 == 3, "arithmetic"),
               "check failed: 1 \\+ 1 == 3 at .*check_test.cc:[0-9]+: arithmetic");
  // Without a message the newline directly follows the line number.
  EXPECT_DEATH(CHECK(false), "check failed: false at .*check_test.cc:[0-9]+\n");
}

}  // namespace
