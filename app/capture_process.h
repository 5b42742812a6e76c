#pragma once
// The capture child: the program's own executable started again with CAPTURE_CHILD_ENV set.

namespace skimrook {

// Marker in the environment that makes the program run as a capture child instead of a window.
inline constexpr const char* CAPTURE_CHILD_ENV = "SKIMROOK_CAPTURE_CHILD";

// The child's whole life: read the request, capture, send one reply. Returns the exit status.
int capture_child_main();

}  // namespace skimrook
