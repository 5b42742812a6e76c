#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace skimrook {

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t read_some(int fd, std::vector<char>& buffer, const std::string& what) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::runtime_error("Cannot read " + what + ": " + errno_text());
  }
}

AppendStart::AppendStart(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int flags = ::fcntl(fd, F_GETFL);
  append_ = flags >= 0 && (flags & O_APPEND) != 0;
  // With O_APPEND every write goes to the end, whatever the position says.
  offset_ = append_ ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
}

void AppendStart::take_back() const {
  if (offset_ < 0) return;
  const int saved = errno;
  if (::ftruncate(fd_, offset_) == 0 && !append_) ::lseek(fd_, offset_, SEEK_SET);
  errno = saved;
}

}  // namespace skimrook
