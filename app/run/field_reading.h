#pragma once
// Reading the window's field texts the way Tcl 8.6 reads them, and a thread-safe copy of the
// field values that the worker thread reads during a run. No toolkit here.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "setting.h"

namespace skimrook {

// A whole number as Tcl 8.6 reads an integer (blanks around it, optional sign, 0x/0o/0b prefixes,
// a leading 0 makes it octal); failing that, as Tcl reads a real number, cut toward zero.
// Throws std::runtime_error with Tcl's real-number message, e.g.
// expected floating-point number but got "abc".
[[nodiscard]] long long read_whole_number(std::string_view text);

// Tcl's boolean reading as Tcl_GetBoolean does it (0/1, yes/no, true/false, on/off in any case,
// or an unambiguous prefix of a word). Throws std::runtime_error with Tcl's message otherwise:
// expected boolean value but got "maybe".
[[nodiscard]] bool read_boolean(std::string_view text);

// read_whole_number kept as a setting: the number, or Tcl's message as the reason it cannot be
// read, thrown when the run comes to use it.
[[nodiscard]] Setting<long long> read_whole_field(std::string_view text);

// A checkbutton's value: read_boolean, except that a text that is not a boolean reads as false
// (never throws).
[[nodiscard]] bool read_check_box(std::string_view text);

// The current text of each window field variable, by variable name ("url_var", "max_pages_var").
// The window thread writes on every change of a variable (write traces fire synchronously), so a
// read from any thread is never older than the moment of the read.
class FieldMirror {
 public:
  void set(const std::string& name, std::string value) {
    std::lock_guard lock(mutex_);
    values_[name] = std::move(value);
  }
  // "" when the field is unknown.
  [[nodiscard]] std::string text(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  // read_check_box of the field's text.
  [[nodiscard]] bool boolean(const std::string& name) const { return read_check_box(text(name)); }
  // read_whole_number of the field's text; throws with Tcl's message.
  [[nodiscard]] long long whole(const std::string& name) const { return read_whole_number(text(name)); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace skimrook
