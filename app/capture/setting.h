#pragma once
// A setting as read when a run took its settings: its value, or why it could not be read.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "json_style.h"
#include "value_reading.h"  // setting_truth, the rule of the file's flags

namespace skimrook {

// The value of one setting, or the reason it could not be read (a text that is not a number, a
// value of the wrong kind). The reason is thrown, as std::runtime_error, only when the value comes
// to be used: a setting that cannot be read fails exactly the step that uses it (the run's set-up,
// one page's capture) with the message it has always had, although every setting was read at the
// start.
template <typename T>
class Setting {
 public:
  // A plain value is a setting that was read. Implicit, so that `options.timeout_ms = 5000` reads
  // as it says.
  Setting(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] static Setting unreadable(std::string reason) {
    Setting setting{T{}};
    setting.reason_ = std::move(reason);
    return setting;
  }

  // The value; throws std::runtime_error with the reason when the setting could not be read.
  [[nodiscard]] const T& get() const {
    if (reason_) throw std::runtime_error(*reason_);
    return value_;
  }
  [[nodiscard]] bool readable() const { return !reason_.has_value(); }
  // Why the setting could not be read; empty when it could.
  [[nodiscard]] std::string reason() const { return reason_.value_or(std::string()); }

  bool operator==(const Setting&) const = default;

 private:
  T value_;
  std::optional<std::string> reason_;
};

}  // namespace skimrook
