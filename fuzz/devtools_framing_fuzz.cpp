// Bytes from the browser's side of the pipe: NUL-framed messages, broken JSON, replies to ids
// nobody waits for, events. The client must route or drop them and shut down cleanly.
#include "devtools_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // stays within one pipe buffer, so the write below never blocks
  int to_browser[2];
  int from_browser[2];
  if (pipe2(to_browser, O_CLOEXEC) != 0) return 0;
  if (pipe2(from_browser, O_CLOEXEC) != 0) {
    close(to_browser[0]);
    close(to_browser[1]);
    return 0;
  }
  if (size > 0 && write(from_browser[1], data, size) < 0) __builtin_trap();
  close(from_browser[1]);
  {
    skimrook::DevToolsClient client(std::make_unique<skimrook::PipeTransport>(to_browser[1], from_browser[0]));
    client.subscribe("Page.loadEventFired", "", [](const skimrook::CdpJson&) {});
    try {
      auto pending = client.send("Browser.getVersion");
      (void)client.wait(pending, std::chrono::milliseconds(20));
    } catch (const std::exception&) {
    }
    client.close();
  }
  close(to_browser[0]);
  return 0;
}
