#include "output_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "file_io.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// Far more than any run makes of one name; a folder that full is refused rather than searched
// for ever.
constexpr int kMaxNameCounter = 100000;

int rename_at(int dir, const std::string& from, const std::string& to, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), flags));
}

// Only a regular file can be the run's own; anything else has no identity here.
std::optional<FileId> id_of(int dir, const std::string& name, bool regular_only = false) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (regular_only && !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A new empty file under exactly `name`; -1 with errno set when it cannot be made.
int create_exclusive(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

FileId id_of_fd(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return FileId{st.st_dev, st.st_ino};
}

std::string random_tag() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "%05u", ++counter % 100000);
  }
  char out[16];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  return out;
}

}  // namespace

OutputFolder::OutputFolder(const fs::path& path) : path_(path) {
  // O_NOFOLLOW with O_DIRECTORY refuses a symbolic link in the folder's own place, whatever it
  // points at; the parents are the user's choice and were resolved when the run began.
  fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd_.get() < 0) {
    const bool link = errno == ELOOP || errno == ENOTDIR;
    throw std::runtime_error(
        "Cannot open folder " + path.string() + ": " +
        (link ? std::string("it is not a real folder (a symbolic link or a file is in its place)") : errno_text()));
  }
}

bool OutputFolder::has(std::string_view name) const { return id_of(fd(), std::string(name)).has_value(); }

std::string numbered_name(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::size_t split = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, split)) + "-" + std::to_string(n) + std::string(name.substr(split));
}

std::optional<Reservation> reserve_exact(const OutputFolder& folder, std::string_view name) {
  const std::string text(name);
  UniqueFd fd(create_exclusive(folder.fd(), text));
  if (fd.get() < 0) {
    if (errno == EEXIST) return std::nullopt;
    throw std::runtime_error("Cannot create " + (folder.path() / text).string() + ": " + errno_text());
  }
  const FileId id = id_of_fd(fd.get());
  return Reservation{text, id, std::make_shared<UniqueFd>(std::move(fd))};
}

Reservation hold_existing(const OutputFolder& folder, std::string_view name) {
  const std::string text(name);
  UniqueFd fd(::openat(folder.fd(), text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error("Cannot open " + (folder.path() / text).string() + " as a file: " + errno_text());
  }
  const FileId id = id_of_fd(fd.get());
  return Reservation{text, id, std::make_shared<UniqueFd>(std::move(fd))};
}

std::optional<std::string> move_aside(const OutputFolder& folder, std::string_view name) {
  const std::string text(name);
  if (!folder.has(text)) return std::nullopt;
  for (int n = 2; n <= kMaxNameCounter; ++n) {
    const std::string aside = numbered_name(text, n);
    if (rename_at(folder.fd(), text, aside, RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) {
      throw std::runtime_error("Cannot move " + (folder.path() / text).string() + " aside: " + errno_text());
    }
  }
  throw std::runtime_error("Cannot find a free name for " + (folder.path() / text).string());
}

Reservation reserve_name(const OutputFolder& folder, std::string_view name) {
  for (int n = 1; n <= kMaxNameCounter; ++n) {
    if (auto taken = reserve_exact(folder, numbered_name(name, n))) return *taken;
  }
  throw std::runtime_error("Cannot find a free name for " + (folder.path() / std::string(name)).string());
}

PendingFile::PendingFile(const OutputFolder& folder, std::string_view name) : folder_(folder) {
  // Hidden and marked as partial, so that nobody takes it for a finished file.
  const std::string stem = "." + std::string(name.substr(0, 120));
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_name_ = stem + "." + random_tag() + ".part";
    fd_ = UniqueFd(create_exclusive(folder_.fd(), temp_name_));
    if (fd_.get() >= 0) {
      id_ = id_of_fd(fd_.get());
      return;
    }
    if (errno != EEXIST) fail("Cannot create");
  }
  fail("Cannot create");
}

PendingFile::~PendingFile() {
  fd_.reset();
  if (!placed_) ::unlinkat(folder_.fd(), temp_name_.c_str(), 0);
}

bool FileWriteError::disk_full() const { return error_number_ == ENOSPC || error_number_ == EDQUOT; }

void PendingFile::fail(const std::string& what) const {
  const int error_number = errno;
  throw FileWriteError(what + " file " + (folder_.path() / temp_name_).string() + ": " + errno_text(), error_number,
                       folder_.path());
}

void PendingFile::write(std::string_view bytes) {
  if (!write_all(fd_.get(), bytes)) fail("Cannot write");
}

void PendingFile::copy_from(const fs::path& source) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw std::runtime_error("Cannot read " + source.string() + ": " + errno_text());
  for (;;) {
    const ssize_t n = ::sendfile(fd_.get(), in.get(), nullptr, 1 << 30);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write");
    }
    if (n == 0) return;
  }
}

void PendingFile::close_for_placing() {
  // Closed before the move so that a late write error (a full disk) fails here, not silently.
  if (fd_.get() >= 0 && fd_.close() != 0) fail("Cannot write");
}

std::string PendingFile::place_new(std::string_view name, bool numbered) {
  close_for_placing();
  const int last = numbered ? kMaxNameCounter : 1;
  for (int n = 1; n <= last; ++n) {
    const std::string candidate = numbered_name(name, n);
    if (rename_at(folder_.fd(), temp_name_, candidate, RENAME_NOREPLACE) == 0) {
      placed_ = true;
      return candidate;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a hard link fails the same way on a taken name.
      if (::linkat(folder_.fd(), temp_name_.c_str(), folder_.fd(), candidate.c_str(), 0) == 0) {
        ::unlinkat(folder_.fd(), temp_name_.c_str(), 0);
        placed_ = true;
        return candidate;
      }
    }
    if (errno != EEXIST) {
      throw std::runtime_error("Cannot save " + (folder_.path() / candidate).string() + ": " + errno_text());
    }
  }
  throw std::runtime_error("Cannot save " + (folder_.path() / std::string(name)).string() +
                           ": the name is taken (an earlier file is never replaced)");
}

Reservation PendingFile::place_over(std::string_view name, const FileId& own) {
  auto hold = std::make_shared<UniqueFd>(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  close_for_placing();
  const std::string target(name);
  const std::string shown = (folder_.path() / target).string();
  // Swap the two names in one step, then look at what now sits under the temporary name: the run's
  // own file is dropped; anything else is swapped back and left as it was.
  if (rename_at(folder_.fd(), temp_name_, target, RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) throw std::runtime_error("Cannot save " + shown + ": the file reserved for it is gone");
    throw std::runtime_error("Cannot save " + shown + ": " + errno_text());
  }
  const auto displaced = id_of(folder_.fd(), temp_name_, true);
  if (!displaced || !(*displaced == own)) {
    rename_at(folder_.fd(), temp_name_, target, RENAME_EXCHANGE);
    throw std::runtime_error("Cannot save " + shown + ": another file was put in its place; it is left alone");
  }
  placed_ = true;
  ::unlinkat(folder_.fd(), temp_name_.c_str(), 0);
  return Reservation{target, id_, std::move(hold)};
}

}  // namespace skimrook
