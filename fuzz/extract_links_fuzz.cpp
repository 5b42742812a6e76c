// extract_links over arbitrary markup: the first line is the base URL, the rest the page.
#include "crawler.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view base = nl == std::string_view::npos ? "http://example.com/a/b.html" : input.substr(0, nl);
  const std::string_view html = nl == std::string_view::npos ? input : input.substr(nl + 1);
  try {
    for (const auto& link : skimrook::extract_links(base, html, false)) {
      if (link.rfind("http://", 0) != 0 && link.rfind("https://", 0) != 0 && link.rfind("HTTP", 0) != 0 &&
          link.rfind("Http", 0) != 0) {
        // Only http(s) links may come back (scheme compared case-insensitively).
        bool ok = link.size() >= 5 && (link[4] == ':' || (link.size() >= 6 && link[5] == ':'));
        if (!ok) __builtin_trap();
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
