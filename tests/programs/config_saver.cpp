// Saves two different settings documents over one file, alternately, until killed. Used to kill a
// save at arbitrary moments:  config_saver <path> <padding-bytes>
#include <cstdlib>
#include <string>

#include "config_manager.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string path = argv[1];
  const auto padding = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
  skimrook::Config a = skimrook::default_config();
  a["which"] = "A";
  a["padding"] = std::string(padding, 'a');
  skimrook::Config b = skimrook::default_config();
  b["which"] = "B";
  b["padding"] = std::string(padding, 'b');
  for (unsigned long n = 0;; ++n) skimrook::save_config(n % 2 ? b : a, path);
}
