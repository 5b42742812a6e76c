// Base64 as the DevTools protocol carries binary data.

#include "base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skimrook {
namespace {

TEST(Base64, DecodesWhatTheBrowserSends) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
      {"+/+/", "\xfb\xff\xbf"},
      // Line breaks and padding are skipped; padding left out decodes the same.
      {"QUJD\r\nRA", "ABCD"},
      {"QUJDRA", "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64_decode(c.in), c.out);
  }
}

// A body read piece by piece decodes as it does whole, wherever the pieces were split.
TEST(Base64, DecodesInPiecesAsWhole) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 37 % 256));
  const std::string text = base64_encode(bytes);
  for (const std::size_t piece : {1UL, 2UL, 3UL, 4UL, 5UL, 7UL, 64UL, 1001UL, 5000UL}) {
    SCOPED_TRACE(piece);
    Base64Decoder decoder;
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += piece) out += decoder.decode(text.substr(at, piece));
    EXPECT_TRUE(out == bytes);
  }
}

}  // namespace
}  // namespace skimrook
