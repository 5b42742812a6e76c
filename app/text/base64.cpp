#include "base64.h"

#include <openssl/evp.h>

#include <array>

namespace skimrook {

namespace {

const std::array<int, 256>& decoding_table() {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  return table;
}

}  // namespace

std::string Base64Decoder::decode(std::string_view piece) {
  const auto& table = decoding_table();
  // Written in place into room for the most it can hold: a streamed body passes through here
  // piece by piece, megabytes at a time.
  std::string out(piece.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  for (const char c : piece) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) continue;  // padding and line breaks
    buffer_ = ((buffer_ << 6) | static_cast<unsigned int>(v)) & 0xFFFFFF;
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out[size++] = static_cast<char>((buffer_ >> bits_) & 0xFF);
    }
  }
  out.resize(size);
  return out;
}

std::string base64_decode(std::string_view in) { return Base64Decoder().decode(in); }

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace skimrook
