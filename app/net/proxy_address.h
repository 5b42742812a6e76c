#pragma once
// Proxy addresses as the settings give them ("socks5://[user[:password]@]host[:port]"): read into
// their parts, and given the credentials that keep a page's streams on circuits of their own.
// Pure functions, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace skimrook
