#pragma once
// The program's one JSON text style (two-space indent, pure ASCII with \u escapes,
// shortest round-trip reals, NaN/Infinity) and a strict reader for it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace skimrook {

// The document type of every record and of the configuration: keys keep their insertion order.
using Json = nlohmann::ordered_json;

// Writes `value` in the house style: two-space indentation, ": " between key and value,
// "{}"/"[]" for empty containers, ASCII only (lower-case \u escapes, surrogate pairs),
// shortest round-trip reals keeping ".0", e+NN/e-NN outside 1e-4..1e16, -0.0,
// NaN/Infinity/-Infinity, and no final line break.
[[nodiscard]] std::string dump_json(const Json& value);

// Parses any valid JSON text plus the words NaN, Infinity and -Infinity.
// Throws std::runtime_error naming the problem for invalid JSON, a byte-order mark or bad UTF-8.
[[nodiscard]] Json parse_json(std::string_view text);

}  // namespace skimrook
