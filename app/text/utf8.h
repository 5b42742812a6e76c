#pragma once
// UTF-8 by the Unicode standard's rule: the one check of well-formed sequences that every reader of
// UTF-8 text in the program uses, and the writer of code points. Pure functions, safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skimrook {

// Length of the well-formed UTF-8 sequence that starts at `i` (1 to 4), or 0 when the bytes there
// do not start one: a stray continuation byte, an overlong form (C0, C1, E0 80..9F, F0 80..8F),
// an encoded surrogate (ED A0..BF), a code point beyond U+10FFFF (F4 90.. and F5..FF), or a
// sequence cut short by a byte that does not continue it or by the end of the text.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// The code point of the well-formed sequence of `length` bytes at `i` (a length that
// utf8_sequence_length gave for that position).
[[nodiscard]] std::uint32_t utf8_code_point(std::string_view s, std::size_t i, std::size_t length);

// True when all of `s` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// Appends `code_point` to `out` as UTF-8. A surrogate code point takes its three-byte form, which
// is not valid UTF-8 but lets a lone surrogate read from JSON text be written back unchanged.
void append_utf8(std::string& out, std::uint32_t code_point);

// Removes Unicode white space (U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text: how the
// program trims a text.
[[nodiscard]] std::string trim(std::string_view text);

// `text` in lower case by the Unicode simple case mapping (ASCII letters take the quick path);
// bytes that are not well-formed UTF-8 stay as they are.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace skimrook
