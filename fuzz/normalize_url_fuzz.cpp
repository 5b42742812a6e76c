// normalize_url must either return a key or throw its parse error, for any bytes; and a key is
// its own key (normalising twice changes nothing), or one page would be crawled under two keys.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  for (const bool with_query : {false, true}) {
    std::string key;
    try {
      key = skimrook::normalize_url(url, with_query);
    } catch (const std::runtime_error&) {
      continue;
    }
    try {
      if (skimrook::normalize_url(key, with_query) != key) __builtin_trap();
    } catch (const std::runtime_error&) {
      __builtin_trap();  // a key that cannot be read again
    }
  }
  return 0;
}
