// Proxy addresses from the settings: their parts, and the credentials that isolate a page.

#include "proxy_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace skimrook {
namespace {

TEST(ProxyAddress, ParsesSocksProxyAddresses) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port;
    std::optional<std::string> username;
    std::string password;
  };
  const Case cases[] = {
      {"socks5://127.0.0.1:9050", true, "127.0.0.1", 9050, std::nullopt, ""},
      {"SOCKS5H://localhost:9150/", true, "localhost", 9150, std::nullopt, ""},
      {"socks5://tor.lan", true, "tor.lan", 1080, std::nullopt, ""},
      {"socks5://[::1]:9050", true, "::1", 9050, std::nullopt, ""},
      {"socks5://u%40x:p%3Aw@127.0.0.1:9050", true, "127.0.0.1", 9050, "u@x", "p:w"},
      {"socks5://solo@127.0.0.1:9050", true, "127.0.0.1", 9050, "solo", ""},
      {"http://127.0.0.1:8080", false, "", 0, std::nullopt, ""},
      {"socks4://127.0.0.1:9050", false, "", 0, std::nullopt, ""},
      {"socks5://127.0.0.1:99999", false, "", 0, std::nullopt, ""},
      {"socks5://127.0.0.1:90x", false, "", 0, std::nullopt, ""},
      {"socks5://:9050", false, "", 0, std::nullopt, ""},
      {"socks5://127.0.0.1:9050/path", false, "", 0, std::nullopt, ""},
      {"socks5://u%4:p@127.0.0.1:9050", false, "", 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_socks_proxy(c.url);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->username, c.username);
    EXPECT_EQ(parsed->password, c.password);
    // A SOCKS5 URL's address reads the same without the scheme check.
    const auto address = parse_proxy_address(c.url);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
  // The address of a proxy URL of any other scheme; text without "scheme://" has none.
  const std::vector<std::tuple<std::string, std::string, int>> other_schemes = {
      {"http://127.0.0.1:8080", "127.0.0.1", 8080},
      {"socks4a://me@tor.lan", "tor.lan", 1080},
      {"https://[::1]:3128/", "::1", 3128},
  };
  for (const auto& [url, host, port] : other_schemes) {
    SCOPED_TRACE(url);
    const auto address = parse_proxy_address(url);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->host, host);
    EXPECT_EQ(address->port, port);
  }
  for (const char* url : {"127.0.0.1:9050", "://127.0.0.1:9050", "http://127.0.0.1:90x", "http://"}) {
    EXPECT_FALSE(parse_proxy_address(url).has_value()) << url;
  }
  EXPECT_EQ(with_socks_credentials("socks5://127.0.0.1:9050", "run-page-1", "pw"),
            "socks5://run-page-1:pw@127.0.0.1:9050");
  EXPECT_EQ(with_socks_credentials("socks5://me:secret@127.0.0.1:9050", "run-page-1", "pw"),
            "socks5://me:secret@127.0.0.1:9050");
  EXPECT_EQ(with_socks_credentials("http://127.0.0.1:8080", "run-page-1", "pw"), "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace skimrook
