#include <gtest/gtest.h>

#include "run_state.h"

TEST(StopFlag, SetAndClear) {
  skimrook::StopFlag flag;
  EXPECT_FALSE(flag.is_set());
  flag.set();
  EXPECT_TRUE(flag.is_set());
  flag.clear();
  EXPECT_FALSE(flag.is_set());
}
