/*
 * Turns texts and JSON values into numbers or flags, with nullopt for whatever a reader does not
 * accept. The strict and the loose whole-number readers share one digit loop and differ in whether
 * underscores may appear; the loose one also trims blanks first. Real numbers in text go through
 * strtod_l with a fixed "C" locale, surrounded by checks that take away what strtod would
 * tolerate. The JSON readers choose by the value's stored type, so the order of their type tests
 * matters.
 */
#include "value_reading.h"

#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "ascii.h"

namespace skimrook {
namespace {

// The blanks that the looser rule allows around a number in a text: C's white space.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// The digits of a whole number with its sign already taken off; nullopt past the signed range
// (the magnitude of the most negative number included when `negative`).
std::optional<long long> whole_of_digits(std::string_view digits, bool negative, bool underscores) {
  if (digits.empty()) return std::nullopt;
  if (underscores && (digits.front() == '_' || digits.back() == '_')) return std::nullopt;
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
  // The negative range reaches one further than the positive, so "-9223372036854775808" is read
  // while the same digits without the sign are refused.
  const std::uint64_t most = negative ? kLimit + 1 : kLimit;
  std::uint64_t value = 0;
  char previous = '0';
  for (const char c : digits) {
    if (underscores && c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (is_ascii_digit(c)) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so `value` cannot overflow. With `most` ending in ...5807 and
      // `value` at 922337203685477580, a 7 passes, but an 8 lowers the bound to ...579 and is
      // refused.
      if (value > (most - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  // The magnitude 2^63 does not fit a long long, so it cannot be cast and then negated like the
  // others.
  if (negative) return value == kLimit + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

// A signed whole number; with `underscores`, '_' may stand between two digits.
std::optional<long long> signed_whole(std::string_view text, bool underscores) {
  bool negative = false;
  // One sign at most is taken off: "+-5" then fails on "-", and a lone "-" leaves no digits and
  // fails too.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return whole_of_digits(text, negative, underscores);
}

}  // namespace

std::optional<long long> read_decimal(std::string_view text) { return signed_whole(text, false); }

std::optional<double> read_real_text(std::string_view text) {
  // strtod skips leading white space by itself, so it has to be refused here; trailing blanks are
  // caught by the end check below.
  if (text.empty() || kBlanks.find(text.front()) != std::string_view::npos) return std::nullopt;
  if (text.find_first_of("xXpP") != std::string_view::npos) return std::nullopt;  // C's hexadecimal form
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale);
  // Everything must be consumed: "1.5abc" stops early, and so does a text with a NUL inside,
  // because `copy.size()` counts beyond it.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<long long> json_whole_number(const Json& value) {
  // Must come before the integer test, which is also true for unsigned values and would let one
  // above the signed range wrap.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(n);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exactly representable; every whole double in [-2^63, 2^63) converts exactly.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<long long>(d);
    }
  }
  return std::nullopt;
}

std::optional<double> json_real_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

bool setting_truth(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // NaN differs from zero and so counts as true; -0.0 equals zero and counts as false.
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

std::optional<long long> loose_whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // An unsigned integer beyond the signed range wraps.
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), which keeps the cast within range. -5.7
    // gives -5.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(std::trunc(d));
    return std::nullopt;
  }
  if (value.is_string()) return signed_whole(trim_both(value.get_ref<const std::string&>(), kBlanks), true);
  return std::nullopt;
}

std::optional<double> loose_real_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) return read_real_text(trim_both(value.get_ref<const std::string&>(), kBlanks));
  return json_real_number(value);
}

}  // namespace skimrook
