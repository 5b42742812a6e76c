#pragma once
// A SOCKS5 relay on loopback that stands between the capture's Chromium and the configured SOCKS5
// proxy. Chromium cannot offer SOCKS credentials, and some of its own calls home cannot be turned
// off by any switch; the relay adds the credentials towards the proxy (Tor then keeps each set of
// credentials on circuits of its own) and refuses the hosts that only the browser itself would ask
// for. It fails closed: whatever goes wrong, the browser's connection fails; nothing is ever
// connected directly.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy_address.h"
#include "unique_fd.h"

namespace skimrook {

// Host names that Chromium contacts on its own and that the relay refuses outright.
[[nodiscard]] const std::vector<std::string>& browser_background_hosts();

class SocksRelay {
 public:
  // Listens on 127.0.0.1 and a free port. Throws std::runtime_error when it cannot listen.
  SocksRelay(SocksProxyAddress upstream, std::vector<std::string> refused_hosts);
  ~SocksRelay();
  SocksRelay(const SocksRelay&) = delete;
  SocksRelay& operator=(const SocksRelay&) = delete;

  // The URL to hand to Chromium: "socks5://127.0.0.1:<port>".
  [[nodiscard]] std::string proxy_server() const;

  // Targets ("host:port") refused so far because their host is on the refused list.
  [[nodiscard]] std::vector<std::string> refused() const;

  // Stops accepting, cuts every open connection and waits for them. Idempotent.
  void stop();

 private:
  void accept_loop();
  void serve(int client);
  [[nodiscard]] bool is_refused(std::string_view host) const;

  SocksProxyAddress upstream_;
  std::vector<std::string> refused_hosts_;
  UniqueFd wake_;  // an eventfd that stop() signals, so every blocked poll() wakes up
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> refused_;
};

}  // namespace skimrook
