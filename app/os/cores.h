#pragma once
// How many processors this process may run on.

namespace skimrook {

// The processors the process may be scheduled on (its CPU affinity), which a `taskset` or a
// container's cpuset makes fewer than the machine has; std::thread::hardware_concurrency counts
// the machine's. At least 1.
[[nodiscard]] unsigned usable_cores();

}  // namespace skimrook
