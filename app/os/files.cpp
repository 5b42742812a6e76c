#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "file_io.h"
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
    throw std::runtime_error("cannot " + std::string(what) + " " + path.string() + ": " + errno_text());
  };
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail("create");
  if (!write_all(fd.get(), bytes)) fail("write");
  if (fd.close() != 0) fail("write");
}

std::filesystem::path own_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::filesystem::path("/proc/self/exe") : exe;
}

}  // namespace skimrook
