#include "capture_process.h"

namespace skimrook {

int capture_child_main() { return 1; }

}  // namespace skimrook
