#include "skimrook_app.h"

namespace skimrook {

int run_skimrook_window() { return 1; }

}  // namespace skimrook
