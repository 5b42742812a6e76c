#pragma once
// How the program reads a number or a flag that is not the text of a window field (a field's text,
// and the configuration key that fills it, is read as Tcl reads it: tcl_number.h in run/). Each
// kind of value has one reader here:
// - the configuration's own values: a whole number, a real number, a flag;
// - the looser rule by which some stored browser settings have always been read, kept because
//   files may rely on it (the README lists its keys);
// - the command line's own numbers: plain decimal.
// None of them looks at the process's locale. Pure functions; any thread.

#include <optional>
#include <string_view>

#include "json_style.h"

namespace skimrook {

// Plain decimal: an optional sign, then ASCII digits and nothing else (no blanks, no prefix, no
// fraction), within the signed 64-bit range. "010" is 10; "0x10", "1e3", "5.0" and " 5" are not
// numbers here.
[[nodiscard]] std::optional<long long> read_decimal(std::string_view text);

// A real number written as C writes one (what strtod reads in the "C" locale, without its
// hexadecimal form): an optional sign, decimal digits with an optional point and exponent, or inf,
// infinity and nan; the whole text, without blanks. A value beyond the range of a double reads as
// an infinity, one below it as zero or the nearest subnormal.
[[nodiscard]] std::optional<double> read_real_text(std::string_view text);

// The configuration's whole numbers: a JSON number whose value is whole and within the signed
// 64-bit range (5 and 5.0 read as 5). Anything else (5.7, "5", true, null) is not one.
[[nodiscard]] std::optional<long long> json_whole_number(const Json& value);

// The configuration's real numbers: any JSON number. Anything else ("1.5", true, null) is not one.
[[nodiscard]] std::optional<double> json_real_number(const Json& value);

// The configuration's flags: null, false, zero, an empty text, list or map count as false,
// everything else as true.
[[nodiscard]] bool setting_truth(const Json& value);

// The looser rule of the browser section's stored whole numbers: true and false as 1 and 0; an
// integer (one beyond the signed range wraps, as it always has); a real cut toward zero (5.7 reads
// as 5); a text that spells a whole number: blanks around, an optional sign, decimal digits, '_'
// only between two digits ("1_000"). Anything else is not one.
[[nodiscard]] std::optional<long long> loose_whole_number(const Json& value);

// The looser rule of the browser section's stored real numbers: true and false as 1.0 and 0.0; any
// JSON number; a text that read_real_text reads once the blanks around it are removed.
[[nodiscard]] std::optional<double> loose_real_number(const Json& value);

}  // namespace skimrook
