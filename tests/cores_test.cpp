#include "cores.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace skimrook {
namespace {

// The count follows the affinity a `taskset` or a cpuset gives, not the machine's processors.
TEST(UsableCores, CountsTheProcessorsTheThreadMayRunOn) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&saved)));

  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned on_one = usable_cores();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(on_one, 1U);
}

}  // namespace
}  // namespace skimrook
