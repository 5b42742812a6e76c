// The JSON reader either rejects the text or yields a document that the writer turns into pure
// ASCII text which reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json_style.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  skimrook::Json doc;
  try {
    doc = skimrook::parse_json(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const std::string out = skimrook::dump_json(doc);
  for (unsigned char c : out) {
    if (c > 0x7e || (c < 0x20 && c != '\n')) __builtin_trap();
  }
  const std::string again = skimrook::dump_json(skimrook::parse_json(out));
  if (again != out) __builtin_trap();
  return 0;
}
