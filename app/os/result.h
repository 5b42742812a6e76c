#pragma once
// A value, or the reason it could not be had: the one form the program gives an expected failure
// that is not itself one of the records its files are made of.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace skimrook {

// The reason of a failure, before it knows the type of the value it stands for, so that a function
// returning any Result says `return Failure{"why"};`.
struct Failure {
  std::string reason;
};

// A T, or the reason there is none. The reason is thrown, as std::runtime_error, only when the value
// comes to be used: a caller that cannot go on without the value needs no test of its own, and the
// step that uses it fails with the reason as its message.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit both ways, so that a function returns its value or a Failure as it is, and a field
  // reads `timeout_ms = 5000`.
  Result(T value) : value_(std::move(value)) {}                    // NOLINT(google-explicit-constructor)
  Result(Failure failure) : reason_(std::move(failure.reason)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return value_.has_value(); }

  // The value; throws std::runtime_error with the reason when there is none.
  [[nodiscard]] const T& value() const& {
    if (!value_) throw std::runtime_error(reason_);
    return *value_;
  }
  [[nodiscard]] T&& value() && {
    if (!value_) throw std::runtime_error(reason_);
    return std::move(*value_);
  }

  // Why there is no value; empty when there is one.
  [[nodiscard]] const std::string& error() const { return reason_; }

  bool operator==(const Result&) const = default;

 private:
  std::optional<T> value_;
  std::string reason_;
};

// Something done, or the reason it could not be: `return {};` once it is done.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), reason_(std::move(failure.reason)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return !failed_; }

  // Throws std::runtime_error with the reason when it could not be done.
  void value() const {
    if (failed_) throw std::runtime_error(reason_);
  }

  // Why it could not be done; empty when it was.
  [[nodiscard]] const std::string& error() const { return reason_; }

  bool operator==(const Result&) const = default;

 private:
  bool failed_ = false;
  std::string reason_;
};

}  // namespace skimrook
