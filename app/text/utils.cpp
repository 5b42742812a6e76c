#include "utils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "ascii.h"
#include "local_time.h"
#include "url.h"
#include "utf8.h"

namespace skimrook {
namespace {

// The bytes that SAFE_CHARS_RE leaves alone, read from the pattern itself: the set inside its
// "[^...]" bracket, where "x-y" is a range and a "-" at either end stands for itself.
constexpr std::array<bool, 256> safe_bytes_of(std::string_view pattern) {
  std::array<bool, 256> safe{};
  const std::string_view set = pattern.substr(2, pattern.size() - 4);  // between "[^" and "]+"
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i + 2 < set.size() && set[i + 1] == '-') {
      for (int c = static_cast<unsigned char>(set[i]); c <= static_cast<unsigned char>(set[i + 2]); ++c) {
        safe[static_cast<std::size_t>(c)] = true;
      }
      i += 2;
    } else {
      safe[static_cast<unsigned char>(set[i])] = true;
    }
  }
  return safe;
}

static_assert(SAFE_CHARS_RE.starts_with("[^") && SAFE_CHARS_RE.ends_with("]+"));
constexpr std::array<bool, 256> kSafeBytes = safe_bytes_of(SAFE_CHARS_RE);
// ASCII letters and digits, ".", "_" and "-", nothing else.
static_assert(kSafeBytes['a'] && kSafeBytes['z'] && kSafeBytes['A'] && kSafeBytes['Z'] && kSafeBytes['0'] &&
              kSafeBytes['9'] && kSafeBytes['.'] && kSafeBytes['_'] && kSafeBytes['-'] && !kSafeBytes['/'] &&
              !kSafeBytes[' '] && !kSafeBytes[0xC3]);
static_assert([] {
  int count = 0;
  for (const bool safe : kSafeBytes) count += safe ? 1 : 0;
  return count;
}() == 26 + 26 + 10 + 3);

bool is_safe_char(char c) { return kSafeBytes[static_cast<unsigned char>(c)]; }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

std::string sha1_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len), HexCase::kLower);
}

}  // namespace

std::string now_stamp() {
  const std::tm tm = local_time(std::time(nullptr));
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return std::string(buf, n);
}

std::string safe_filename(std::string_view value, std::string_view fallback) {
  std::string text = trim(value);
  text = replace_all(text, "://", "_");
  text = replace_all(text, "/", "_");
  // Every run that SAFE_CHARS_RE matches becomes one "_". The pattern is applied here byte by byte
  // rather than with std::regex, whose matcher recurses once for each character of a run and so
  // overflows the stack on the long runs a hostile URL can hold. Byte by byte is enough: every byte
  // of a non-ASCII character is outside the safe set, so the bytes of neighbouring disallowed
  // characters form one run, as the characters do.
  std::string cleaned;
  bool in_run = false;
  for (char c : text) {
    if (is_safe_char(c)) {
      cleaned += c;
      in_run = false;
    } else if (!in_run) {
      cleaned += '_';
      in_run = true;
    }
  }
  const std::size_t first = cleaned.find_first_not_of("._");
  if (first == std::string::npos) return std::string(fallback);
  const std::size_t last = cleaned.find_last_not_of("._");
  return cleaned.substr(first, last - first + 1);
}

std::string url_to_filename(std::string_view url, std::string_view suffix) {
  const UrlSpans parts = split_url_as_written(url);
  const std::string_view path = path_without_last_parameters(parts.path);
  std::string base(parts.authority.value_or(""));
  base += '_';
  base += path.empty() ? std::string_view("root") : path;
  if (parts.query && !parts.query->empty()) {
    base += "_q_";
    base += sha1_hex(*parts.query).substr(0, 10);
  }
  return safe_filename(base) + std::string(suffix);
}

std::string human_bytes(std::optional<double> num) {
  if (!num) return "-";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = *num;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f %s", value, kUnits[unit]);
  return buf;
}

}  // namespace skimrook
