#include "journal_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "file_io.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// The house style on one line: the style's line breaks and their indentation taken out. Its
// strings never hold a raw line break (they are escaped), so only the layout goes.
std::string one_line(const Json& value) {
  const std::string text = dump_json(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out.push_back(text[i]);
      continue;
    }
    while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

}  // namespace

JournalFile JournalFile::create(const OutputFolder& folder, std::string_view name) {
  const std::string file(name);
  const int fd =
      ::openat(folder.fd(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  const fs::path path = folder.path() / file;
  if (fd < 0) throw std::runtime_error("Cannot create the run's journal " + path.string() + ": " + errno_text());
  // Held while the run lives, so that no resume of it starts while it still writes.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  JournalFile journal(UniqueFd(fd), path, folder.path());
  // The new name itself must survive a crash, not only the lines written into it.
  (void)::fsync(folder.fd());
  return journal;
}

JournalFile JournalFile::reopen(const OutputFolder& folder, std::string_view name) {
  const std::string file(name);
  const fs::path path = folder.path() / file;
  UniqueFd fd(::openat(folder.fd(), file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("Cannot open the run's journal " + path.string() + ": " + errno_text());
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("The run of " + path.string() + " is still going on in another process");
  }
  std::string text;
  if (!read_to_end(fd.get(), text)) {
    throw std::runtime_error("Cannot read the run's journal " + path.string() + ": " + errno_text());
  }
  const std::size_t whole = text.empty() ? 0 : text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  if (whole < text.size()) {
    // A line cut short by a crash never counted; it goes so that the next line stands alone.
    if (::ftruncate(fd.get(), static_cast<off_t>(whole)) != 0 || ::fdatasync(fd.get()) != 0) {
      throw std::runtime_error("Cannot repair the run's journal " + path.string() + ": " + errno_text());
    }
  }
  if (::lseek(fd.get(), 0, SEEK_END) < 0) {
    throw std::runtime_error("Cannot open the run's journal " + path.string() + ": " + errno_text());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_APPEND) != 0) {
    throw std::runtime_error("Cannot open the run's journal " + path.string() + ": " + errno_text());
  }
  return {std::move(fd), path, folder.path()};
}

void JournalFile::append(const Json& line) {
  const std::string text = one_line(line) + "\n";
  const AppendStart start(fd_.get());
  if (!write_all(fd_.get(), text) || ::fdatasync(fd_.get()) != 0) {
    const int err = errno;
    start.take_back();
    throw FileWriteError("Cannot write the run's journal " + path_.string() + ": " + errno_text(err), err, folder_);
  }
}

bool journal_in_use(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

fs::path journal_path_of_log(const fs::path& log) {
  fs::path journal = log;
  journal.replace_extension(".journal");
  return journal;
}

JournalLines read_journal(const fs::path& path) {
  JournalLines read;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0 || !read_to_end(fd.get(), text)) {
    read.error = "Cannot read " + path.string() + ": " + errno_text();
    return read;
  }
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      read.torn = true;
      break;
    }
    try {
      Json line = parse_json(std::string_view(text).substr(begin, end - begin));
      if (line.is_object()) read.lines.push_back(std::move(line));
    } catch (const std::exception&) {
      // A line that is not JSON was never written whole by the run: it does not count.
    }
    begin = end + 1;
  }
  return read;
}

}  // namespace skimrook
