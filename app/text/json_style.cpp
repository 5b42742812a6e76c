#include "json_style.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ascii.h"
#include "utf8.h"

namespace skimrook {
namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  append_hex_byte(out, static_cast<unsigned char>(unit >> 8), HexCase::kLower);
  append_hex_byte(out, static_cast<unsigned char>(unit & 0xFF), HexCase::kLower);
}

// A surrogate code point in its three-byte form (ED A0..BF 80..BF): not UTF-8, but what the
// reader keeps for a lone "\ud800" or "\udc00" escape.
bool is_encoded_surrogate(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  return i + 3 <= s.size() && byte(0) == 0xED && byte(1) >= 0xA0 && byte(1) <= 0xBF && (byte(2) & 0xC0) == 0x80;
}

// Decodes one code point from `s` at `i` and advances `i`. Encoded surrogates are let through so
// that a lone surrogate read from a file is written back as it came; any other malformed sequence
// yields U+FFFD for its first byte, so that a stray byte in a page title can never stop a log
// from being written.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  std::size_t len = utf8_sequence_length(s, i);
  if (len == 0 && is_encoded_surrogate(s, i)) len = 3;
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  const std::uint32_t cp = utf8_code_point(s, i, len);
  i += len;
  return cp;
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

// Shortest round-trip digits, laid out positionally for decimal exponents -4..15 and in
// scientific form otherwise, as the files have always been written.
void write_real(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent > 15) {
    out += sci;  // already "d[.ddd]e±XX" with at least two exponent digits
    return;
  }
  std::string_view mantissa = sci.substr(0, e_pos);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len, std::string::npos);
  }
}

void write_value(std::string& out, const Json& v, std::size_t depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      write_real(out, v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      throw std::runtime_error("binary values cannot be written as JSON");
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (depth + 1), ' ');
        write_value(out, item, depth + 1);
      }
      out += '\n';
      out.append(2 * depth, ' ');
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (depth + 1), ' ');
        write_string(out, key);
        out += ": ";
        write_value(out, item, depth + 1);
      }
      out += '\n';
      out.append(2 * depth, ' ');
      out += '}';
      return;
    }
  }
}

// Strict reader for JSON text plus the words NaN, Infinity and -Infinity. It works with an
// explicit stack rather than recursion so that deep nesting is an error, not a stack overflow,
// and it reads numbers with std::from_chars (exact, locale-free).
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Json read() {
    skip_blanks();
    Json root;
    std::vector<Json*> open;  // containers being filled; only the innermost one grows
    std::string key;
    Json* target = &root;  // where the next value goes
    for (;;) {
      // One value.
      skip_blanks();
      const char c = peek();
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        ++pos_;
        *target = c == '{' ? Json::object() : Json::array();
        open.push_back(target);
        skip_blanks();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else {
          target = next_slot(*open.back(), key);
          continue;
        }
      } else {
        *target = scalar();
      }
      // After a value: close finished containers, or move to the next slot.
      for (;;) {
        if (open.empty()) {
          skip_blanks();
          if (pos_ != text_.size()) fail("the document is followed by more text");
          return root;
        }
        skip_blanks();
        Json& top = *open.back();
        const char close = top.is_object() ? '}' : ']';
        if (peek() == ',') {
          ++pos_;
          target = next_slot(top, key);
          break;
        }
        if (peek() == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        fail(top.is_object() ? "missing a comma or '}' after an object member"
                             : "missing a comma or ']' after an array element");
      }
    }
  }

 private:
  static constexpr std::size_t kMaxDepth = 1000;

  [[noreturn]] void fail(const std::string& problem) const {
    throw std::runtime_error("invalid JSON: " + problem + " (at offset " + std::to_string(pos_) + ")");
  }
  [[nodiscard]] char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  void skip_blanks() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool consume_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reserves the slot for the next member or element of `container` and returns it. For an
  // object the key is read first; a repeated key keeps its first place and takes the last value.
  Json* next_slot(Json& container, std::string& key) {
    skip_blanks();
    if (container.is_array()) {
      container.push_back(nullptr);
      return &container.back();
    }
    if (peek() != '"') fail("missing a name for an object member");
    key = string();
    skip_blanks();
    if (peek() != ':') fail("missing a colon after a name of an object member");
    ++pos_;
    Json& slot = container[key];
    return &slot;
  }

  Json scalar() {
    const char c = peek();
    if (c == '"') return Json(string());
    if (c == '-' || c == 'I' || c == 'N' || (c >= '0' && c <= '9')) return number();
    if (consume_word("null")) return Json(nullptr);
    if (consume_word("true")) return Json(true);
    if (consume_word("false")) return Json(false);
    if (at_end()) fail("the text ends where a value was expected");
    fail("invalid value");
  }

  Json number() {
    const std::size_t start = pos_;
    const bool minus = peek() == '-';
    if (minus) ++pos_;
    if (consume_word("Infinity")) {
      return Json(minus ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    if (!minus && consume_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    const std::size_t int_start = pos_;
    const std::size_t int_digits = digits();
    if (int_digits == 0) fail("invalid value");
    if (int_digits > 1 && text_[int_start] == '0') {
      pos_ = int_start + 1;
      fail("a number has a leading zero");
    }
    bool integral = true;
    if (peek() == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0) fail("missing fraction digits in a number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      integral = false;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) fail("missing exponent digits in a number");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      if (minus) {
        std::int64_t i = 0;
        if (const auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return Json(i);
      } else {
        std::uint64_t u = 0;
        if (const auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return Json(u);
      }
      // Whole numbers beyond 64 bits are read as reals.
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ptr != last) fail("invalid number");
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the range of a double in either direction: the nearest double is a zero or an
      // infinity of the number's sign, as every reader that rounds to the nearest value gives.
      const bool tiny = underflows(std::string_view(first, static_cast<std::size_t>(last - first)));
      const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      d = minus ? -magnitude : magnitude;
    }
    return Json(d);
  }

  // True when an out-of-range number is too small (rather than too large) for a double: its
  // leading significant digit sits at a negative decimal position.
  static bool underflows(std::string_view n) {
    if (!n.empty() && n[0] == '-') n.remove_prefix(1);
    const std::size_t e = n.find_first_of("eE");
    const std::string_view mantissa = n.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = n.substr(e + 1);
      const bool negative = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
      for (char c : ex) {
        exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);  // saturates
      }
      if (negative) exponent = -exponent;
    }
    const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t lead = mantissa.find_first_of("123456789");
    if (lead == std::string_view::npos) return true;  // zero cannot overflow
    const long long position =
        lead < dot ? static_cast<long long>(dot - lead) - 1 : -static_cast<long long>(lead - dot);
    return position + exponent < 0;
  }

  std::string string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail("missing a closing quotation mark in a string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("a control character in a string must be escaped");
      if (c == '\\') {
        escape(out);
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        utf8_sequence(out);
      }
    }
  }

  // Copies one multi-byte UTF-8 sequence, refusing overlong forms, surrogates and code points
  // beyond U+10FFFF.
  void utf8_sequence(std::string& out) {
    const std::size_t len = utf8_sequence_length(text_, pos_);
    if (len == 0) fail_encoding();
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }
  [[noreturn]] void fail_encoding() const { fail("the text is not valid UTF-8"); }

  void escape(std::string& out) {
    const std::size_t at = pos_;
    ++pos_;  // backslash
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        pos_ = at;
        fail("invalid escape character in a string");
    }
    const std::uint32_t cp = hex4(at);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate followed by an escaped low one is one code point. Any other surrogate
      // stands alone: text written by other programs holds such halves, and refusing them would
      // refuse the whole file.
      const std::size_t after = pos_;
      if (consume_word("\\u") && is_hex4(pos_)) {
        const std::uint32_t low = hex4(at);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          return;
        }
      }
      pos_ = after;
    }
    // A lone surrogate is kept as its three-byte form, which the writer gives back as the same
    // escape.
    append_utf8(out, cp);
  }
  [[nodiscard]] bool is_hex4(std::size_t at) const {
    if (text_.size() - std::min(at, text_.size()) < 4) return false;
    return std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(at),
                       text_.begin() + static_cast<std::ptrdiff_t>(at + 4), is_hex_digit);
  }
  std::uint32_t hex4(std::size_t escape_at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_digit_value(peek());
      if (digit < 0) {
        pos_ = escape_at;
        fail("incorrect hex digits after \\u in a string");
      }
      v = (v << 4) | static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return v;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string dump_json(const Json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

Json parse_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw std::runtime_error("invalid JSON: the text starts with a UTF-8 byte-order mark");
  }
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw std::runtime_error("invalid JSON: NUL byte at offset " + std::to_string(nul));
  }
  return Reader(text).read();
}

}  // namespace skimrook
