/*
 * Checks, decodes, encodes, lower-cases and trims UTF-8 text. utf8_sequence_length is the gate for
 * the rest: the validator walks a text with it, and the lower-caser and trimmer decode a code
 * point only after it has returned a non-zero length. utf8_code_point itself checks nothing and
 * relies on that order. Malformed bytes make validation fail, but lower-casing copies them and
 * trimming stops at them. The functions keep no state between calls.
 */
#include "utf8.h"

#include <utf8proc.h>

#include "ascii.h"

namespace skimrook {

namespace {

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Start of the UTF-8 sequence that ends just before `end` (continuation bytes walked back).
std::size_t utf8_start_before(std::string_view s, std::size_t end) {
  // Goes back four bytes at most, the longest sequence there is. After a longer run of
  // continuation bytes `start` is no lead byte, so callers must still check the sequence found
  // there.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

// The ranges are those of the Unicode standard's table of well-formed byte sequences: the second
// byte's range is narrowed after E0, ED, F0 and F4, which is what rules out overlong forms,
// surrogates and code points beyond U+10FFFF.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Reading past the end gives 0, which is neither in lo..hi nor a continuation byte, so a
  // sequence cut off by the end of the text fails the ordinary checks below.
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (i >= s.size()) return 0;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Strips the marker bits and joins six payload bits per continuation byte: E2 82 AC gives 0x2000 |
// 0x80 | 0x2C = 0x20AC. A length other than 1, 2 or 3 is read as 4 without a bounds check.
std::uint32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t length) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  if (length == 1) return b(0);
  if (length == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (length == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(ascii_lower(text[i]));
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // The result can differ in length from the input: the Kelvin sign U+212A takes three bytes and
    // its lower case "k" one.
    append_utf8(out, static_cast<std::uint32_t>(
                         utf8proc_tolower(static_cast<utf8proc_int32_t>(utf8_code_point(text, i, len)))));
    i += len;
  }
  return out;
}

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
    // The sequence must end exactly at `end`. A stray continuation byte after a complete character
    // fails this test and stays in the result.
    if (len != end - start || !is_unicode_space(utf8_code_point(text, start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace skimrook
