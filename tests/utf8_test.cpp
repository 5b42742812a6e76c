// The one UTF-8 check (the Unicode standard's well-formed sequences), the writer of code points
// and the Unicode lower case.

#include "utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace skimrook {
namespace {

TEST(Utf8, SequenceLengthFollowsTheUnicodeTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;  // of the sequence at the start; 0: not well-formed
    std::uint32_t code_point = 0;
  };
  const std::vector<Case> cases = {
      {"ASCII", "A", 1, 0x41},
      {"NUL", std::string(1, '\0'), 1, 0},
      {"two bytes, lowest", "\xC2\x80", 2, 0x80},
      {"two bytes, highest", "\xDF\xBF", 2, 0x7FF},
      {"three bytes, lowest", "\xE0\xA0\x80", 3, 0x800},
      {"last before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"first after the surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"three bytes, highest", "\xEF\xBF\xBF", 3, 0xFFFF},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 4, 0x10000},
      {"four bytes, an emoji", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"four bytes, highest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"stray continuation byte", "\x80", 0},
      {"overlong two bytes C0", "\xC0\x80", 0},
      {"overlong two bytes C1", "\xC1\xBF", 0},
      {"overlong three bytes", "\xE0\x80\x80", 0},
      {"overlong three bytes, highest", "\xE0\x9F\xBF", 0},
      {"overlong space", "\xE0\x80\xA0", 0},
      {"overlong four bytes", "\xF0\x80\x80\x80", 0},
      {"overlong four bytes, highest", "\xF0\x8F\xBF\xBF", 0},
      {"high surrogate", "\xED\xA0\x80", 0},
      {"low surrogate", "\xED\xBF\xBF", 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"lead byte FF", "\xFF", 0},
      {"two bytes cut short", "\xC3", 0},
      {"three bytes cut short", "\xE2\x82", 0},
      {"four bytes cut short", "\xF0\x9F\x98", 0},
      {"second byte not a continuation", "\xC3\x41", 0},
      {"third byte not a continuation", "\xE2\x82\x41", 0},
      {"fourth byte not a continuation", "\xF0\x9F\x98\x41", 0},
  };
  for (const Case& c : cases) {
    const std::size_t length = utf8_sequence_length(c.bytes, 0);
    EXPECT_EQ(length, c.length) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size()) << c.name;
    if (length == 0) continue;
    EXPECT_EQ(utf8_code_point(c.bytes, 0, length), c.code_point) << c.name;
    std::string written;
    append_utf8(written, c.code_point);
    EXPECT_EQ(written, c.bytes) << c.name;
  }
}

TEST(Utf8, PositionsInsideLongerText) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(utf8_sequence_length(text, 0), 1u);
  EXPECT_EQ(utf8_sequence_length(text, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);  // inside é
  EXPECT_EQ(utf8_sequence_length(text, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(text, 6), 4u);
  EXPECT_EQ(utf8_sequence_length(text, text.size()), 0u);  // past the end
  EXPECT_EQ(utf8_code_point(text, 3, 3), 0x20ACu);
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8(text + "\xED\xA0\x80"));
  EXPECT_FALSE(is_valid_utf8(text.substr(0, text.size() - 1)));
}

TEST(Utf8, SurrogatesAreWrittenInTheirThreeByteForm) {
  std::string out;
  append_utf8(out, 0xD800);
  append_utf8(out, 0xDFFF);
  EXPECT_EQ(out, "\xED\xA0\x80\xED\xBF\xBF");
  EXPECT_FALSE(is_valid_utf8(out));
}

TEST(Utf8, UnicodeLowerCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Text/HTML", "text/html"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ
      {"\xE2\x84\xAA", "k"},                                     // KELVIN SIGN
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // DESERET CAPITAL LONG I
      {"A\xFF\x42", "a\xFF\x62"},                                // a stray byte stays
      {"\xE0\x80\xC1", "\xE0\x80\xC1"},                          // so does an overlong form
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},                        // and an encoded surrogate
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(unicode_lower(text), lower) << text;
}

}  // namespace
}  // namespace skimrook
