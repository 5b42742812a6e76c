#pragma once
// Plain descriptor reads and writes shared by the archive's writers: whole writes that survive
// signals, and taking back a partly appended piece so that a file never ends in a broken one.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace skimrook {

// Writes all of `bytes`, again after EINTR and short writes. False with errno set on failure.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// Reads up to buffer.size() bytes; 0 at the end of the file. Throws std::runtime_error naming
// `what` on failure.
[[nodiscard]] std::size_t read_some(int fd, std::vector<char>& buffer, const std::string& what);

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

// strerror(errno) as a string.
[[nodiscard]] std::string errno_text();

}  // namespace skimrook
