// Stands in for a capture child that hangs and ignores SIGTERM: only SIGKILL ends it.

#include <signal.h>
#include <unistd.h>

int main() {
  ::signal(SIGTERM, SIG_IGN);
  for (int i = 0; i < 600; ++i) ::sleep(1);
  return 0;
}
