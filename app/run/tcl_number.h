#pragma once
// Numbers and booleans read the way Tcl 8.6 reads them: the rule of the window's fields, and of
// the configuration keys that fill them. Nothing else reads by it: the configuration's other
// values and the command line's options have readers of their own (value_reading.h). No toolkit
// here; pure functions, any thread.

#include <string_view>

namespace skimrook {

// A whole number as Tcl 8.6 reads an integer (blanks around it, optional sign, 0x/0o/0b prefixes,
// a leading 0 makes it octal, so 010 is 8); failing that, as Tcl reads a real number, cut toward
// zero. Throws std::runtime_error with Tcl's real-number message, e.g.
// expected floating-point number but got "abc".
[[nodiscard]] long long read_tcl_whole_number(std::string_view text);

// Tcl's boolean reading as Tcl_GetBoolean does it (0/1, yes/no, true/false, on/off in any case,
// or an unambiguous prefix of a word). Throws std::runtime_error with Tcl's message otherwise:
// expected boolean value but got "maybe".
[[nodiscard]] bool read_tcl_boolean(std::string_view text);

}  // namespace skimrook
