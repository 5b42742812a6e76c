#include "sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "file_io.h"

namespace skimrook {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

std::string to_hex(const unsigned char* data, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};

  void start() {
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available from OpenSSL");
    }
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) { ctx_->start(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed in OpenSSL");
  }
}

std::array<unsigned char, 32> Sha256::digest() {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &size) != 1 || size != out.size()) {
    throw std::runtime_error("SHA-256 failed in OpenSSL");
  }
  ctx_->start();
  return out;
}

std::string Sha256::hex_digest() {
  const std::array<unsigned char, 32> bytes = digest();
  return to_hex(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

FileDigest sha256_of_fd(int fd, std::string_view what) {
  Sha256 hash;
  std::vector<char> buffer(kChunk);
  FileDigest out;
  for (;;) {
    const std::size_t n = read_some(fd, buffer, std::string(what));
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), n));
    out.bytes += static_cast<long long>(n);
  }
  out.raw = hash.digest();
  out.hex = to_hex(out.raw.data(), static_cast<unsigned int>(out.raw.size()));
  return out;
}

}  // namespace skimrook
