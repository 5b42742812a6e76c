#pragma once
// Every key of the configuration file that the program reads, each with the rule it is read by, so
// that a whole configuration can be checked before a run starts. Pure functions; any thread.

#include <span>
#include <string>
#include <string_view>

#include "json_style.h"
#include "result.h"

namespace skimrook {

// One key the program reads: those of default_config() and the ones only the file sets.
struct ConfigKey {
  const char* section;
  const char* key;
  // Reads the key from a whole configuration by the rule the run reads it with, and throws
  // std::runtime_error naming the key when it cannot be read; `where` names the file. nullptr:
  // every value can be read.
  void (*check)(const Json& cfg, const ConfigKey& self, const std::string& where);
};

// The table of known keys, section by section.
[[nodiscard]] std::span<const ConfigKey> known_config_keys();

// The known key `section`.`key`; nullptr when the program does not read it.
[[nodiscard]] const ConfigKey* find_config_key(std::string_view section, std::string_view key);

// Checks a whole configuration the way a run would read it: the sections the fields come from
// (check_field_sections), then every known key in table order. Keys the program does not know are
// left alone. Throws std::runtime_error naming the first key (or section) that cannot be read.
void check_config(const Json& cfg, const std::string& where);

// Whether a proxy address, as typed, is one the run can use (it trims it, and needs
// "scheme://host[:port]", see parse_proxy_address); when it is not, the reason why.
[[nodiscard]] Result<void> proxy_usable(std::string_view typed);

}  // namespace skimrook
