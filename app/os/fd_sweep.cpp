#include "fd_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace skimrook {

namespace {

bool is_kept(int fd, const int* kept, std::size_t kept_count) {
  for (std::size_t i = 0; i < kept_count; ++i) {
    if (kept[i] == fd) return true;
  }
  return false;
}

void mark(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool sweep_with_close_range(int first, const int* kept, std::size_t kept_count) {
  // The gaps between the kept numbers, then everything above the last one. The first call tells
  // whether the kernel has the flag at all; a later one cannot fail for another reason.
  auto next = static_cast<unsigned int>(first);
  for (std::size_t i = 0; i <= kept_count; ++i) {
    const unsigned int end = i < kept_count ? static_cast<unsigned int>(kept[i]) : ~0U;
    if (end > next && ::syscall(SYS_close_range, next, end - 1, CLOSE_RANGE_CLOEXEC) != 0) return false;
    if (i < kept_count) next = end + 1;
  }
  return true;
}

// Reads /proc/self/fd with getdents64 (opendir would allocate).
bool sweep_by_listing(int first, const int* kept, std::size_t kept_count) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n < 0) {
      ::close(dir);
      return false;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      int fd = 0;
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c != '\0' && number; ++c) {
        if (*c < '0' || *c > '9')
          number = false;
        else
          fd = fd * 10 + (*c - '0');
      }
      if (number && fd >= first && fd != dir && !is_kept(fd, kept, kept_count)) mark(fd);
    }
  }
  ::close(dir);
  return true;
}

bool sweep_every_number(int first, const int* kept, std::size_t kept_count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t top = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
    if (!is_kept(static_cast<int>(fd), kept, kept_count)) mark(static_cast<int>(fd));
  }
  return true;
}

}  // namespace

bool mark_close_on_exec_from(int first, const int* kept, std::size_t kept_count, FdSweep way) {
  switch (way) {
    case FdSweep::kCloseRange:
      return sweep_with_close_range(first, kept, kept_count);
    case FdSweep::kProcListing:
      return sweep_by_listing(first, kept, kept_count);
    case FdSweep::kEveryNumber:
      return sweep_every_number(first, kept, kept_count);
  }
  return false;
}

void mark_close_on_exec_from(int first, const int* kept, std::size_t kept_count) {
  for (FdSweep way : {FdSweep::kCloseRange, FdSweep::kProcListing, FdSweep::kEveryNumber}) {
    if (mark_close_on_exec_from(first, kept, kept_count, way)) return;
  }
}

}  // namespace skimrook
