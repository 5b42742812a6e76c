#pragma once
// Base64 (RFC 4648, the standard alphabet) as the DevTools protocol carries binary data.

#include <string>
#include <string_view>

namespace skimrook {

// The bytes `in` stands for. Padding, line breaks and any other byte outside the alphabet are
// skipped, so a decoder never fails: what the browser sends is taken as it comes.
[[nodiscard]] std::string base64_decode(std::string_view in);

// Base64 that arrives in pieces (a body read from the browser as it comes): each call returns the
// bytes its piece completes, and together the calls return what base64_decode() returns for the
// pieces joined, wherever they were split.
class Base64Decoder {
 public:
  [[nodiscard]] std::string decode(std::string_view piece);

 private:
  unsigned int buffer_ = 0;  // bits read and not yet returned
  int bits_ = 0;
};

// `bytes` in base64 with padding, on one line.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace skimrook
