#include "png_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "unique_fd.h"

namespace skimrook {

namespace {

// The signature, the IHDR chunk's length (13) and type, then its width and height.
constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kIhdrStart("\0\0\0\x0dIHDR", 8);
constexpr std::size_t kHeadBytes = 24;

std::uint32_t big_endian(std::string_view four) {
  std::uint32_t value = 0;
  for (const char c : four) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

}  // namespace

std::optional<PngSize> png_size_of(std::string_view head) {
  if (head.size() < kHeadBytes || head.substr(0, 8) != kSignature || head.substr(8, 8) != kIhdrStart) {
    return std::nullopt;
  }
  const std::uint32_t width = big_endian(head.substr(16, 4));
  const std::uint32_t height = big_endian(head.substr(20, 4));
  constexpr std::uint32_t kMost = 0x7fffffffU;  // the format's own bound on either side
  if (width == 0 || height == 0 || width > kMost || height > kMost) return std::nullopt;
  return PngSize{static_cast<int>(width), static_cast<int>(height)};
}

std::optional<PngSize> png_size(const std::filesystem::path& path) {
  // O_NONBLOCK: a pipe put under the name must not hold the report up.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char head[kHeadBytes];
  std::size_t got = 0;
  while (got < kHeadBytes) {
    const ssize_t n = ::read(fd.get(), head + got, kHeadBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return png_size_of(std::string_view(head, got));
}

}  // namespace skimrook
