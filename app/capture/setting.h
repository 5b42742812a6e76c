#pragma once
// A setting as read when a run took its settings: its value, or why it could not be read.

#include "json_style.h"
#include "result.h"
#include "value_reading.h"  // setting_truth, the rule of the file's flags

namespace skimrook {

// The value of one setting, or the reason it could not be read (a text that is not a number, a
// value of the wrong kind). Every setting is read at the start of a run, but one that cannot be
// read must fail exactly the step that uses it (the run's set-up, one page's capture) with the
// message it has always had: Result's value() throws the reason only then.
template <typename T>
using Setting = Result<T>;

}  // namespace skimrook
