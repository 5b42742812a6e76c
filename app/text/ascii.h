#pragma once
// ASCII character helpers: classes, case, white space and hexadecimal digits. They look at ASCII
// bytes only and never at the locale, so bytes of UTF-8 text above 0x7F pass through unchanged.
// Pure functions, safe on any thread.

#include <string>
#include <string_view>

namespace skimrook {

[[nodiscard]] constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// The ASCII white space of the web's standards (HTML, URL, Encoding): tab, line feed, form feed,
// carriage return and space. Vertical tab is not one of them.
inline constexpr std::string_view kAsciiWhitespace = "\t\n\f\r ";
[[nodiscard]] constexpr bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

[[nodiscard]] constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with its ASCII letters in lower (upper) case; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string ascii_upper(std::string_view text);

// Equal when ASCII case is ignored.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

// `text` without the characters of `set` at its start, at its end, or at both ends.
[[nodiscard]] std::string_view trim_leading(std::string_view text, std::string_view set);
[[nodiscard]] std::string_view trim_trailing(std::string_view text, std::string_view set);
[[nodiscard]] std::string_view trim_both(std::string_view text, std::string_view set);

// `text` without ASCII white space (kAsciiWhitespace) at either end.
[[nodiscard]] inline std::string_view trim_ascii_whitespace(std::string_view text) {
  return trim_both(text, kAsciiWhitespace);
}

// The value of a hexadecimal digit (either case), or -1 for any other character.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
[[nodiscard]] constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

enum class HexCase { kLower, kUpper };

// Appends the two hexadecimal digits of `byte`, high digit first.
void append_hex_byte(std::string& out, unsigned char byte, HexCase letters);

// Every byte of `bytes` as two hexadecimal digits.
[[nodiscard]] std::string hex_encode(std::string_view bytes, HexCase letters);

}  // namespace skimrook
