#pragma once
// Reading the window's field texts (by the Tcl rule, tcl_number.h) as a run takes them, and a
// thread-safe copy of the field values that the worker thread reads during a run. No toolkit here.

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "setting.h"
#include "tcl_number.h"

namespace skimrook {

// read_tcl_whole_number kept as a setting: the number, or Tcl's message as the reason it cannot be
// read, thrown when the run comes to use it.
[[nodiscard]] inline Setting<long long> read_whole_field(std::string_view text) {
  try {
    return read_tcl_whole_number(text);
  } catch (const std::runtime_error& e) {
    return Failure{e.what()};
  }
}

// A checkbutton's value: read_tcl_boolean, except that a text that is not a boolean reads as false
// (never throws).
[[nodiscard]] inline bool read_check_box(std::string_view text) {
  try {
    return read_tcl_boolean(text);
  } catch (const std::runtime_error&) {
    return false;
  }
}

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
  // read_tcl_whole_number of the field's text; throws with Tcl's message.
  [[nodiscard]] long long whole(const std::string& name) const { return read_tcl_whole_number(text(name)); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace skimrook
