// ASCII case, white space and hexadecimal digits.

#include "ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skimrook {
namespace {

TEST(Ascii, CaseChangesOnlyAsciiLetters) {
  struct Case {
    std::string text, lower, upper;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Text/HTML; Charset=UTF-8", "text/html; charset=utf-8", "TEXT/HTML; CHARSET=UTF-8"},
      {"az AZ @[`{ 09", "az az @[`{ 09", "AZ AZ @[`{ 09"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},  // "Été": only the t changes
      {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(ascii_upper(c.text), c.upper) << c.text;
    EXPECT_TRUE(ascii_iequals(c.text, c.lower)) << c.text;
    EXPECT_TRUE(ascii_iequals(c.upper, c.lower)) << c.text;
  }
  EXPECT_FALSE(ascii_iequals("http", "https"));
  EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));  // é and É differ outside ASCII
  EXPECT_FALSE(ascii_iequals("@", "`"));                // 0x40 and 0x60 are not a case pair
}

TEST(Ascii, CharacterClasses) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool alpha = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
    const bool digit = i >= '0' && i <= '9';
    EXPECT_EQ(is_ascii_alpha(c), alpha) << i;
    EXPECT_EQ(is_ascii_digit(c), digit) << i;
    EXPECT_EQ(is_ascii_alnum(c), alpha || digit) << i;
    EXPECT_EQ(is_ascii_whitespace(c), i == '\t' || i == '\n' || i == '\f' || i == '\r' || i == ' ') << i;
  }
}

TEST(Ascii, Trimming) {
  struct Case {
    std::string text, both, leading, trailing;
  };
  const std::string_view set = " \t";
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {"x", "x", "x", "x"},
      {" \tx y\t ", "x y", "x y\t ", " \tx y"},
      {"\nx\n", "\nx\n", "\nx\n", "\nx\n"},  // a character outside the set stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_both(c.text, set), c.both) << c.text;
    EXPECT_EQ(trim_leading(c.text, set), c.leading) << c.text;
    EXPECT_EQ(trim_trailing(c.text, set), c.trailing) << c.text;
  }
  const std::vector<std::pair<std::string, std::string>> whitespace = {
      {" \t\n\f\rutf-8\r\f\n\t ", "utf-8"},
      {"\vutf-8\v", "\vutf-8\v"},                      // vertical tab is not ASCII white space here
      {"\xC2\xA0utf-8", "\xC2\xA0utf-8"},              // nor is U+00A0
      {std::string("\0x", 2), std::string("\0x", 2)},  // nor NUL
  };
  for (const auto& [text, trimmed] : whitespace) EXPECT_EQ(trim_ascii_whitespace(text), trimmed) << text;
}

TEST(Ascii, HexDigits) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    int expected = -1;
    if (i >= '0' && i <= '9') expected = i - '0';
    if (i >= 'a' && i <= 'f') expected = i - 'a' + 10;
    if (i >= 'A' && i <= 'F') expected = i - 'A' + 10;
    EXPECT_EQ(hex_digit_value(c), expected) << i;
    EXPECT_EQ(is_hex_digit(c), expected >= 0) << i;
  }
  struct Case {
    std::string bytes, lower, upper;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {std::string("\0\x01\x7f\x80\xab\xff", 6), "00017f80abff", "00017F80ABFF"},
      {"Tor", "546f72", "546F72"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes, HexCase::kLower), c.lower);
    EXPECT_EQ(hex_encode(c.bytes, HexCase::kUpper), c.upper);
  }
  std::string out = "%";
  append_hex_byte(out, 0x3c, HexCase::kUpper);
  append_hex_byte(out, 0xe9, HexCase::kLower);
  EXPECT_EQ(out, "%3Ce9");
}

}  // namespace
}  // namespace skimrook
