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
#include "url.h"
#include "utf8.h"

namespace skimrook {
namespace {

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Start of the UTF-8 sequence that ends just before `end` (continuation bytes walked back).
std::size_t utf8_start_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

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

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw std::runtime_error("cannot read the local time");
  return tm;
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = utf8_sequence_length(text, begin);
    if (len == 0 || !is_unicode_space(utf8_code_point(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = utf8_start_before(text, end);
    const std::size_t len = utf8_sequence_length(text, start);
    if (len != end - start || !is_unicode_space(utf8_code_point(text, start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string now_stamp() {
  const std::tm tm = local_tm(std::time(nullptr));
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return std::string(buf, n);
}

std::string now_clock() {
  // Never throws: a clock that cannot be read stamps the line with midnight rather than lose it.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &parts);
  return buffer;
}

std::string now_iso_local() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::tm tm = local_tm(ts.tv_sec);
  char buf[96];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  const long micros = ts.tv_nsec / 1000;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out += buf;
  }
  // Whole minutes only: historical offsets with seconds do not occur in current zones.
  const long offset_min = tm.tm_gmtoff / 60;
  const long magnitude = offset_min < 0 ? -offset_min : offset_min;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_min < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  out += buf;
  return out;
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
