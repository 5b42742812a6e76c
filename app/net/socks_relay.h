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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace skimrook {

// The parts of a SOCKS5 proxy URL ("socks5://[user[:password]@]host[:port]", "socks5h://" too).
struct SocksProxyAddress {
  std::string host;  // a name or an address, without IPv6 brackets
  int port = 1080;
  std::optional<std::string> username;
  std::string password;
};

// The address part of a proxy URL of any scheme ("scheme://[user[:password]@]host[:port][/]"),
// read as parse_socks_proxy reads it; nullopt when there is no "scheme://" or the address is
// malformed. The port is curl's default 1080 when the URL names none.
[[nodiscard]] std::optional<SocksProxyAddress> parse_proxy_address(std::string_view url);

// Parses a socks5:// or socks5h:// URL (scheme case-insensitive, user name and password
// percent-decoded); nullopt for any other scheme or a malformed address.
[[nodiscard]] std::optional<SocksProxyAddress> parse_socks_proxy(std::string_view url);

// The SOCKS5 proxy URL with `username` and `password` put in front of its host, for streams that
// must stay on circuits of their own. Both may hold only letters, digits, "-", "." and "_".
// Returns the URL unchanged when it is not a SOCKS5 URL or already carries a user name (the user's
// own login to the proxy wins).
[[nodiscard]] std::string with_socks_credentials(std::string_view url, std::string_view username,
                                                 std::string_view password);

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
  int wake_ = -1;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> refused_;
};

}  // namespace skimrook
