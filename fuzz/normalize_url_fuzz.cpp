// normalize_url must either return a key or throw its parse error, for any bytes.
#include "crawler.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  try {
    (void)skimrook::normalize_url(url, false);
    (void)skimrook::normalize_url(url, true);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
