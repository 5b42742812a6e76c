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

namespace skimrook {
namespace {

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length in bytes of a well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_length_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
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

struct UrlParts {
  std::string_view authority;
  std::string_view path;
  std::string_view query;
};

// Splits a URL as written (no percent-decoding, no case folding): an optional scheme, the
// authority after "//", the path without the ";"-parameters of its last segment, and the query.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  if (!rest.empty() && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    std::size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) != 0 || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') rest.remove_prefix(i + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?");
    parts.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  std::string_view path = rest;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    parts.query = rest.substr(q + 1);
  }
  const std::size_t last_slash = path.rfind('/');
  const std::size_t semi = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  if (semi != std::string_view::npos) path = path.substr(0, semi);
  parts.path = path;
  return parts;
}

std::string sha1_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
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
    std::uint32_t cp = 0;
    const std::size_t len = utf8_length_at(text, begin, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = utf8_start_before(text, end);
    std::uint32_t cp = 0;
    const std::size_t len = utf8_length_at(text, start, cp);
    if (len != end - start || !is_unicode_space(cp)) break;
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
  const UrlParts parts = split_url(url);
  std::string base(parts.authority);
  base += '_';
  base += parts.path.empty() ? std::string_view("root") : parts.path;
  if (!parts.query.empty()) {
    base += "_q_";
    base += sha1_hex(parts.query).substr(0, 10);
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

std::string human_bytes(const Json& num) {
  if (num.is_null()) return "-";
  if (!num.is_number()) throw std::invalid_argument("human_bytes: not a number: " + dump_json(num));
  return human_bytes(std::optional<double>(num.get<double>()));
}

}  // namespace skimrook
