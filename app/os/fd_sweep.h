#pragma once
// Marking a process's stray descriptors close-on-exec, so that a program it starts gets only the
// descriptors it was meant to get. Used between fork and exec: everything here is
// async-signal-safe and allocates nothing.

#include <cstddef>

namespace skimrook {

// The ways to find the open descriptors, best first. close_range(CLOSE_RANGE_CLOEXEC) needs Linux
// 5.11 and is missing from some sandboxed kernels; listing /proc/self/fd needs /proc; trying every
// number up to the descriptor limit always works but is slow when the limit is high.
enum class FdSweep { kCloseRange, kProcListing, kEveryNumber };

// Marks every descriptor numbered `first` or above close-on-exec, except the `kept_count` numbers
// in `kept` (sorted, each once, all >= `first`). Returns false when `way` is not available here;
// then nothing was changed.
bool mark_close_on_exec_from(int first, const int* kept, std::size_t kept_count, FdSweep way);

// The same, trying each way in turn until one works.
void mark_close_on_exec_from(int first, const int* kept, std::size_t kept_count);

}  // namespace skimrook
