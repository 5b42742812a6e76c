// Names made from web input never contain a separator, never start or end with '.' or '_',
// and are never empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils.h"

namespace {
void check_name(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) __builtin_trap();
  if (name.front() == '.' || name.front() == '_' || name.back() == '.' || name.back() == '_') __builtin_trap();
  if (name == "." || name == "..") __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_name(skimrook::safe_filename(input));
  const std::string name = skimrook::url_to_filename(input, "");
  check_name(name);
  const std::string png = skimrook::url_to_filename(input);
  if (png.size() < 4 || png.substr(png.size() - 4) != ".png" || png.find('/') != std::string::npos) __builtin_trap();
  return 0;
}
