#include "tcl_number.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "ascii.h"
#include "value_reading.h"

// The number reading here follows the lexer Tcl 8.6 uses for integers and reals (a state machine
// that remembers its last accepting position, then allows trailing blanks), so that a field reads
// the same number here as it would in any Tcl code. The window's tests compare it with the real
// Tcl_GetWideIntFromObj / Tcl_GetDoubleFromObj / Tcl_GetBoolean over a table and a generated corpus.

namespace skimrook {
namespace {

// Tcl 8.6 counts only these six ASCII characters as blanks around a number.
bool is_tcl_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Tcl quotes at most 50 bytes of the offending text, cut back to a character boundary, with no
// ellipsis.
std::string quoted_for_message(std::string_view text) {
  constexpr std::size_t kLimit = 50;
  std::size_t keep = text.size();
  if (keep > kLimit) {
    keep = kLimit;
    for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) {
      --keep;
    }
  }
  return "\"" + std::string(text.substr(0, keep)) + "\"";
}

constexpr const char* kTooLarge = "integer value too large to represent";

enum class State {
  kInitial,
  kSignum,
  kZero,
  kZeroX,
  kZeroO,
  kZeroB,
  kBinary,
  kHexadecimal,
  kOctal,
  kBadOctal,
  kDecimal,
  kLeadingRadixPoint,
  kFraction,
  kExponentStart,
  kExponentSignum,
  kExponent,
  kSpelling,  // inside a spelled-out word: the letters in `spelling_rest` must follow
  kInf,
  kInfinity,
  kNan,
  kNanParen,
  kNanHex,
  kNanFinish,
};

enum class Kind { kInteger, kReal, kInfinity, kNan };

struct Lexed {
  bool ok = false;
  bool looks_octal = false;  // failed while in the "bad octal" state
  Kind kind = Kind::kInteger;
  bool negative = false;
  int radix = 10;
  std::string_view digits;  // the accepted number without blanks and sign (prefix included)
};

// One pass of Tcl's number lexer over `text`. With integer_only, reals are not considered.
Lexed lex_number(std::string_view text, bool integer_only) {
  Lexed out;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n && is_tcl_space(text[pos])) ++pos;

  State state = State::kInitial;
  State accept_state = State::kInitial;
  std::size_t accept_point = pos;
  std::size_t number_start = pos;
  bool explicit_octal = false;
  int nan_digits = 0;
  const char* spelling_rest = "";
  State spelled = State::kInitial;

  auto accept = [&](std::size_t at) {
    accept_state = state;
    accept_point = at;
  };
  // Goes on to `then` once the letters of `rest` follow, in either case.
  auto spell = [&](const char* rest, State then) {
    state = State::kSpelling;
    spelling_rest = rest;
    spelled = then;
  };

  for (std::size_t p = pos;; ++p) {
    const char c = p < n ? text[p] : '\0';
    bool stop = false;
    switch (state) {
      case State::kInitial:
        if (c == '-' || c == '+') {
          out.negative = c == '-';
          number_start = p + 1;
          state = State::kSignum;
          break;
        }
        [[fallthrough]];
      case State::kSignum:
        if (c == '0') {
          state = State::kZero;
        } else if (is_ascii_digit(c)) {
          state = State::kDecimal;
        } else if (integer_only) {
          stop = true;
        } else if (c == '.') {
          state = State::kLeadingRadixPoint;
        } else if (c == 'I' || c == 'i') {
          spell("nf", State::kInf);
        } else if (c == 'N' || c == 'n') {
          spell("an", State::kNan);
        } else {
          stop = true;
        }
        break;

      case State::kZero:
        accept(p);
        if (c == 'x' || c == 'X') {
          state = State::kZeroX;
          break;
        }
        if (c == 'b' || c == 'B') {
          state = State::kZeroB;
          break;
        }
        if (c == 'o' || c == 'O') {
          explicit_octal = true;
          state = State::kZeroO;
          break;
        }
        goto octal_digits;

      case State::kOctal:
        accept(p);
        [[fallthrough]];
      case State::kZeroO:
      octal_digits:
        if (c >= '0' && c <= '7') {
          state = State::kOctal;
          break;
        }
        [[fallthrough]];
      case State::kBadOctal:
        if (explicit_octal || integer_only) {
          stop = true;
        } else if (is_ascii_digit(c)) {
          state = State::kBadOctal;
        } else if (c == '.') {
          state = State::kFraction;
        } else if (c == 'e' || c == 'E') {
          state = State::kExponentStart;
        } else {
          stop = true;
        }
        break;

      case State::kHexadecimal:
        accept(p);
        [[fallthrough]];
      case State::kZeroX:
        if (hex_digit_value(c) >= 0) {
          state = State::kHexadecimal;
        } else {
          stop = true;
        }
        break;

      case State::kBinary:
        accept(p);
        [[fallthrough]];
      case State::kZeroB:
        if (c == '0' || c == '1') {
          state = State::kBinary;
        } else {
          stop = true;
        }
        break;

      case State::kDecimal:
        accept(p);
        if (is_ascii_digit(c)) {
          state = State::kDecimal;
        } else if (integer_only) {
          stop = true;
        } else if (c == '.') {
          state = State::kFraction;
        } else if (c == 'e' || c == 'E') {
          state = State::kExponentStart;
        } else {
          stop = true;
        }
        break;

      case State::kFraction:
        accept(p);
        if (c == 'e' || c == 'E') {
          state = State::kExponentStart;
          break;
        }
        [[fallthrough]];
      case State::kLeadingRadixPoint:
        if (is_ascii_digit(c)) {
          state = State::kFraction;
        } else {
          stop = true;
        }
        break;

      case State::kExponentStart:
        if (c == '+' || c == '-') {
          state = State::kExponentSignum;
          break;
        }
        [[fallthrough]];
      case State::kExponentSignum:
        if (is_ascii_digit(c)) {
          state = State::kExponent;
        } else {
          stop = true;
        }
        break;

      case State::kExponent:
        accept(p);
        if (!is_ascii_digit(c)) stop = true;
        break;

      // Infinity and NaN are spelled out; "inf" is the one accepted abbreviation.
      case State::kSpelling:
        if (ascii_lower(c) != *spelling_rest) {
          stop = true;
        } else if (*++spelling_rest == '\0') {
          state = spelled;
        }
        break;
      case State::kInf:
        accept(p);
        if (c == 'i' || c == 'I')
          spell("nity", State::kInfinity);
        else
          stop = true;
        break;

      // NaN, optionally followed by up to 13 hex digits in parentheses (blanks allowed inside).
      case State::kNan:
        accept(p);
        if (c == '(')
          state = State::kNanParen;
        else
          stop = true;
        break;
      case State::kNanHex:
        if (c == ')') {
          state = State::kNanFinish;
          break;
        }
        [[fallthrough]];
      case State::kNanParen:
        if (is_tcl_space(c)) break;
        if (nan_digits < 13 && hex_digit_value(c) >= 0) {
          ++nan_digits;
          state = State::kNanHex;
        } else {
          stop = true;
        }
        break;

      case State::kNanFinish:
      case State::kInfinity:
        accept(p);
        stop = true;
        break;
    }
    if (stop || p >= n) break;
  }

  if (accept_state == State::kInitial) {
    out.looks_octal = state == State::kBadOctal;
    return out;
  }
  std::size_t end = accept_point;
  while (end < n && is_tcl_space(text[end])) ++end;
  if (end != n) {
    out.looks_octal = state == State::kBadOctal;
    return out;
  }

  out.ok = true;
  out.digits = text.substr(number_start, accept_point - number_start);
  switch (accept_state) {
    case State::kZero:
    case State::kOctal:
      out.radix = 8;
      break;
    case State::kHexadecimal:
      out.radix = 16;
      break;
    case State::kBinary:
      out.radix = 2;
      break;
    case State::kDecimal:
      out.radix = 10;
      break;
    case State::kInf:
    case State::kInfinity:
      out.kind = Kind::kInfinity;
      break;
    case State::kNan:
    case State::kNanFinish:
      out.kind = Kind::kNan;
      break;
    default:
      out.kind = Kind::kReal;
      break;
  }
  return out;
}

// The integer's magnitude, or nullopt when it needs more than 64 bits.
std::optional<std::uint64_t> integer_magnitude(const Lexed& lexed) {
  std::string_view digits = lexed.digits;
  if (lexed.radix != 10 && digits.size() >= 2 && !is_ascii_digit(digits[1])) {
    digits.remove_prefix(2);  // 0x, 0o, 0b
  }
  std::uint64_t value = 0;
  const auto radix = static_cast<std::uint64_t>(lexed.radix);
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(hex_digit_value(c));
    if (value > (UINT64_MAX - d) / radix) return std::nullopt;
    value = value * radix + d;
  }
  return value;
}

// Signed 64-bit value, or nullopt outside that range. (Tcl 8.6 itself wraps magnitudes up to
// 2^64-1 into the signed range, turning 18446744073709551615 into -1; a settings field must not.)
std::optional<long long> integer_value(const Lexed& lexed) {
  const auto magnitude = integer_magnitude(lexed);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (lexed.negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    if (*magnitude == kMaxPositive + 1) return INT64_MIN;
    return -static_cast<long long>(*magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<long long>(*magnitude);
}

}  // namespace

long long read_tcl_whole_number(std::string_view text) {
  const Lexed as_integer = lex_number(text, true);
  if (as_integer.ok) {
    if (const auto value = integer_value(as_integer)) return *value;
    throw std::runtime_error(kTooLarge);
  }

  const Lexed as_real = lex_number(text, false);
  if (!as_real.ok) {
    std::string message = "expected floating-point number but got " + quoted_for_message(text);
    if (as_real.looks_octal) message += " (looks like invalid octal number)";
    throw std::runtime_error(message);
  }
  switch (as_real.kind) {
    case Kind::kNan:
      throw std::runtime_error("floating point value is Not a Number");
    case Kind::kInfinity:
      throw std::runtime_error(kTooLarge);
    case Kind::kInteger:
      // Only an integer too wide for 64 bits gets here; as a real it is out of range as well.
      throw std::runtime_error(kTooLarge);
    case Kind::kReal:
      break;
  }
  const double value = std::trunc(*read_real_text(as_real.digits));
  // 2^63 is exactly representable; everything in [-2^63, 2^63) converts without overflow.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
    throw std::runtime_error(kTooLarge);
  }
  const long long whole = static_cast<long long>(value);
  return as_real.negative ? -whole : whole;
}

bool read_tcl_boolean(std::string_view text) {
  auto fail = [&]() -> bool { throw std::runtime_error("expected boolean value but got " + quoted_for_message(text)); };
  // The longest boolean word is "false"; Tcl neither trims nor reads other numbers here.
  if (text.empty() || text.size() > 5) return fail();
  if (text == "0") return false;
  if (text == "1") return true;
  const std::string lower = ascii_lower(text);
  auto prefix_of = [&](std::string_view word) { return word.substr(0, lower.size()) == lower; };
  switch (lower[0]) {
    case 'y':
      if (prefix_of("yes")) return true;
      break;
    case 'n':
      if (prefix_of("no")) return false;
      break;
    case 't':
      if (prefix_of("true")) return true;
      break;
    case 'f':
      if (prefix_of("false")) return false;
      break;
    case 'o':
      // "o" alone could be on or off.
      if (lower.size() < 2) break;
      if (prefix_of("on")) return true;
      if (prefix_of("off")) return false;
      break;
    default:
      break;
  }
  return fail();
}

}  // namespace skimrook
