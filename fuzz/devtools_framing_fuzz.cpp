// Bytes from the browser's side of the pipe: NUL-framed messages, broken JSON, replies to ids
// nobody waits for, events. The transport must hand over every whole message, exactly and in
// order, and drop only an unfinished tail; the client must route or drop them and shut down
// cleanly.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devtools_client.h"

namespace {

// A pipe whose write end already holds `bytes` and is closed, so its reader sees them, then EOF.
// Returns the read end, or -1.
int pipe_holding(std::string_view bytes) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (!bytes.empty() && write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    __builtin_trap();
  }
  close(fds[1]);
  return fds[0];
}

// Every message that the bytes hold whole (each ends with a NUL), in order.
std::vector<std::string> whole_messages(std::string_view bytes) {
  std::vector<std::string> messages;
  for (auto end = bytes.find('\0'); end != std::string_view::npos; end = bytes.find('\0')) {
    messages.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  return messages;
}

void check_transport(std::string_view bytes) {
  int to_browser[2];
  if (pipe2(to_browser, O_CLOEXEC) != 0) return;
  const int from_browser = pipe_holding(bytes);
  if (from_browser < 0) {
    close(to_browser[0]);
    close(to_browser[1]);
    return;
  }
  std::vector<std::string> received;
  {
    skimrook::PipeTransport transport{skimrook::UniqueFd(to_browser[1]), skimrook::UniqueFd(from_browser)};
    while (auto message = transport.read_message()) received.push_back(std::move(*message));
  }
  close(to_browser[0]);
  if (received != whole_messages(bytes)) __builtin_trap();
}

void check_client(std::string_view bytes) {
  int to_browser[2];
  if (pipe2(to_browser, O_CLOEXEC) != 0) return;
  const int from_browser = pipe_holding(bytes);
  if (from_browser < 0) {
    close(to_browser[0]);
    close(to_browser[1]);
    return;
  }
  {
    skimrook::DevToolsClient client(
        std::make_unique<skimrook::PipeTransport>(skimrook::UniqueFd(to_browser[1]), skimrook::UniqueFd(from_browser)));
    client.subscribe("Page.loadEventFired", "", [](const skimrook::CdpJson&) {});
    try {
      auto pending = client.send("Browser.getVersion");
      (void)client.wait(pending, std::chrono::milliseconds(20));
    } catch (const std::exception&) {
    }
    client.close();
  }
  close(to_browser[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // stays within one pipe buffer, so the write never blocks
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_transport(bytes);
  check_client(bytes);
  return 0;
}
