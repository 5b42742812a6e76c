#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "unique_fd.h"

namespace skimrook {

std::filesystem::path ensure_dir(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  if (!std::filesystem::is_directory(path)) {
    throw std::filesystem::filesystem_error("not a directory", path, std::make_error_code(std::errc::not_a_directory));
  }
  return path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto fail = [&](const char* what) {
    throw std::runtime_error("cannot " + std::string(what) + " " + path.string() + ": " + std::strerror(errno));
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail("create");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) fail("write");
}

}  // namespace skimrook
