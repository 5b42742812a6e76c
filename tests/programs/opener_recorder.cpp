// A stand-in for the desktop's opener: appends its arguments, as one JSON array on one line, to the
// file named by SKIMROOK_OPENER_RECORD, together with what its own process looked like (session,
// standard input, open descriptors), and exits.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "json_style.h"

int main(int argc, char** argv) {
  const char* record = std::getenv("SKIMROOK_OPENER_RECORD");
  if (record == nullptr) return 2;
  skimrook::Json args = skimrook::Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);

  int open_fds = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    (void)entry;
    ++open_fds;  // counts the iterator's own descriptor too
  }
  struct stat in {};
  const bool stdin_is_null = fstat(0, &in) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == makedev(1, 3);

  skimrook::Json line = {
      {"args", args}, {"own_session", getsid(0) == getpid()}, {"stdin_is_null", stdin_is_null}, {"open_fds", open_fds}};
  const std::string text = line.dump() + "\n";
  const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : 4;
}
