// extract_links over arbitrary markup: the first line is the base URL, the rest the page.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crawler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view base = nl == std::string_view::npos ? "http://example.com/a/b.html" : input.substr(0, nl);
  const std::string_view html = nl == std::string_view::npos ? input : input.substr(nl + 1);
  try {
    for (const auto& link : skimrook::extract_links(base, html, false)) {
      // Only http(s) links may come back; the scheme keeps its case, so compare it without.
      const auto colon = link.find(':');
      if (colon == std::string::npos) __builtin_trap();
      std::string scheme = link.substr(0, colon);
      for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (scheme != "http" && scheme != "https") __builtin_trap();
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
