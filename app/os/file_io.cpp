#include "file_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace skimrook {

std::string errno_text(int err) { return std::strerror(err); }

UniqueFd unnamed_file(int dir_fd, const std::string& what) {
  UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() >= 0) return fd;
  // A name no other call of this process takes; a name someone else has taken is passed over.
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = ".unnamed-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = UniqueFd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("Cannot make a working file for " + what + ": " + errno_text());
}

bool write_all(int fd, std::string_view bytes) {
  // send() with MSG_NOSIGNAL for a socket, write() for anything else.
  bool socket = true;
  while (!bytes.empty()) {
    const ssize_t n =
        socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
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

bool read_to_end(int fd, std::string& out, std::size_t limit) {
  std::size_t got = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    if (got > limit) {
      errno = EFBIG;
      return false;
    }
  }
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
