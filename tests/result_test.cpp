// A value or the reason there is none: what ok(), value() and error() say of each, that the reason
// is thrown only when the value is used, and the form with no value.

#include "result.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace skimrook {
namespace {

// The reason value() throws, or nullopt when it throws nothing.
template <typename R>
std::optional<std::string> thrown_by_value(const R& result) {
  try {
    (void)result.value();
  } catch (const std::runtime_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

TEST(Result, ValueOrReason) {
  struct Case {
    const char* name;
    Result<long long> result;
    bool ok;
    long long value;     // when ok
    std::string reason;  // when not
  };
  const std::vector<Case> cases = {
      {"a value", 42, true, 42, ""},
      {"zero is a value like any other", 0, true, 0, ""},
      {"a value below zero", -9223372036854775807LL, true, -9223372036854775807LL, ""},
      {"a failure", Failure{"not a whole number: x"}, false, 0, "not a whole number: x"},
      {"a failure without words is still one", Failure{""}, false, 0, ""},
      {"a reason in UTF-8 and over lines", Failure{"caf\xC3\xA9\nnext"}, false, 0, "caf\xC3\xA9\nnext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.ok(), c.ok);
    EXPECT_EQ(c.result.error(), c.reason);
    if (c.ok) {
      EXPECT_EQ(c.result.value(), c.value);
      EXPECT_EQ(thrown_by_value(c.result), std::nullopt);
    } else {
      EXPECT_EQ(thrown_by_value(c.result), c.reason);
    }
  }
}

TEST(Result, ValuesOfOtherTypes) {
  // A value that may itself be absent stays a value: an absent one is not a failure.
  const Result<std::optional<std::string>> none = std::optional<std::string>();
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.value(), std::nullopt);
  const Result<std::optional<std::string>> unreadable = Failure{"is not a text: 5"};
  EXPECT_FALSE(unreadable.ok());
  EXPECT_EQ(thrown_by_value(unreadable), "is not a text: 5");

  // A text value and a text reason are told apart by how they were made.
  const Result<std::string> text = std::string("reason-like text");
  EXPECT_TRUE(text.ok());
  EXPECT_EQ(text.error(), "");
  EXPECT_EQ(text.value(), "reason-like text");

  // A value that can only be moved comes out of a result that is itself moved.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  const std::unique_ptr<int> taken = std::move(owned).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
  Result<std::unique_ptr<int>> missing = Failure{"nothing to own"};
  EXPECT_THROW((void)std::move(missing).value(), std::runtime_error);
}

TEST(Result, ReplacedByAssignment) {
  // A setting starts at its default and is replaced by what is read: a value or a failure.
  Result<long long> setting = 1500;
  setting = Failure{"not a whole number: soon"};
  EXPECT_FALSE(setting.ok());
  EXPECT_EQ(setting.error(), "not a whole number: soon");
  setting = 30;
  EXPECT_TRUE(setting.ok());
  EXPECT_EQ(setting.error(), "");
  EXPECT_EQ(setting.value(), 30);
}

TEST(Result, Equality) {
  struct Case {
    const char* name;
    Result<int> a;
    Result<int> b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"the same value", 3, 3, true},
      {"other values", 3, 4, false},
      {"the same reason", Failure{"x"}, Failure{"x"}, true},
      {"other reasons", Failure{"x"}, Failure{"y"}, false},
      {"a value and a failure", 0, Failure{""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// What a step gives back: done, or why not.
Result<void> step(int n) {
  if (n < 0) return Failure{"negative: " + std::to_string(n)};
  return {};
}

TEST(Result, DoneOrReason) {
  struct Case {
    const char* name;
    Result<void> result;
    bool ok;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"made done", Result<void>(), true, ""},
      {"a step that went through", step(1), true, ""},
      {"a step that failed", step(-2), false, "negative: -2"},
      {"a failure without words", Failure{""}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.ok(), c.ok);
    EXPECT_EQ(c.result.error(), c.reason);
    if (c.ok) {
      EXPECT_NO_THROW(c.result.value());
    } else {
      try {
        c.result.value();
        ADD_FAILURE() << "value() did not throw";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.reason);
      }
    }
  }
  EXPECT_EQ(step(1), Result<void>());
  EXPECT_EQ(step(-1), step(-1));
  EXPECT_FALSE(step(-1) == step(-3));
  EXPECT_FALSE(step(-1) == step(1));
}

}  // namespace
}  // namespace skimrook
