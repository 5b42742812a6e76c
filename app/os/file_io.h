#pragma once
// Plain descriptor reads and writes that the whole program shares: whole writes that survive
// signals and short writes, reads to the end of a file, taking back a partly appended piece so that
// a file never ends in a broken one, and the text of an errno.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace skimrook {

// strerror(err) as a string; by default for the errno of the moment.
[[nodiscard]] std::string errno_text(int err = errno);

// Writes all of `bytes`, again after EINTR and short writes. A socket whose peer has gone fails
// with EPIPE rather than raise SIGPIPE. False with errno set on failure.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// Appends what is left of the file to `out`, again after EINTR. False with errno set on failure,
// and with EFBIG once more than `limit` bytes have been read (`out` then holds what was read).
[[nodiscard]] bool read_to_end(int fd, std::string& out, std::size_t limit = std::string::npos);

// Reads up to buffer.size() bytes; 0 at the end of the file. Throws std::runtime_error naming
// `what` on failure.
[[nodiscard]] std::size_t read_some(int fd, std::vector<char>& buffer, const std::string& what);

// A new empty file, open for reading and writing, in the folder open as `dir_fd`, without a name
// (gone once closed, even when the process is killed); on a file system without unnamed files, a
// hidden name removed at once. Throws std::runtime_error naming `what` when it cannot be made.
[[nodiscard]] UniqueFd unnamed_file(int dir_fd, const std::string& what);

// Where an append to `fd` began. take_back() cuts a regular file back to that length (and puts
// the file position there when the descriptor does not append), so that a piece that failed
// halfway leaves nothing behind. Other kinds of file (a pipe) are left as they are.
class AppendStart {
 public:
  explicit AppendStart(int fd);
  void take_back() const;

 private:
  int fd_;
  off_t offset_ = -1;
  bool append_ = false;
};

}  // namespace skimrook
