#include "hash_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "file_io.h"
#include "sha256.h"
#include "unique_fd.h"

namespace skimrook {

namespace {

// Opens `path` below `base_dir_fd` without following a link at any step; throws naming it.
UniqueFd open_beneath(int base_dir_fd, const std::string& path) {
  const auto fail = [&path](const std::string& why) -> UniqueFd {
    throw std::runtime_error("Cannot hash " + path + ": " + why);
  };
  if (path.empty() || path.front() == '/') return fail("not a path inside the run's folder");
  UniqueFd dir;
  int at = base_dir_fd;
  std::string_view rest(path);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    if (part == "..") return fail("not a path inside the run's folder");
    if (slash == std::string_view::npos) {
      UniqueFd file(::openat(at, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      if (file.get() < 0) return fail(errno == ELOOP ? "it is a symbolic link" : errno_text());
      struct stat st {};
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
      return file;
    }
    rest.remove_prefix(slash + 1);
    if (part.empty() || part == ".") continue;
    UniqueFd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      return fail(errno == ELOOP || errno == ENOTDIR ? "the folder " + part + " on its path is not a real folder"
                                                     : errno_text());
    }
    dir = std::move(next);
    at = dir.get();
  }
}

}  // namespace

std::string sha256sum_line(std::string_view hex, std::string_view path) {
  const bool escaped = path.find_first_of("\\\n\r") != std::string_view::npos;
  std::string out;
  if (escaped) out += '\\';
  out.append(hex).append("  ");
  for (const char c : path) {
    if (!escaped) {
      out += c;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

std::string write_hash_list(const OutputFolder& logs, std::string_view name, int base_dir_fd,
                            const std::vector<std::string>& relative_paths) {
  // The list goes to its file as it is made, a piece at a time: a run of many pages has a long
  // one. A failure leaves nothing (the pending file goes with it).
  constexpr std::size_t kPiece = 64 * 1024;
  PendingFile pending(logs, name);
  std::string piece;
  for (const auto& path : relative_paths) {
    const UniqueFd file = open_beneath(base_dir_fd, path);
    piece += sha256sum_line(sha256_of_fd(file.get(), path).hex, path);
    if (piece.size() >= kPiece) {
      pending.write(piece);
      piece.clear();
    }
  }
  pending.write(piece);
  return pending.place_new(name);
}

}  // namespace skimrook
