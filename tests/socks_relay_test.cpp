// The browser's way out through the SOCKS5 proxy, and the recording proxy that the tests use to
// see what goes through it.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "http_client.h"
#include "recording_proxy.h"
#include "test_fixtures.h"

namespace skimrook::test {
namespace {

// The fixture itself: it records what it is asked, connects out from its exit address, and
// refuses names it does not know, with and without credentials.
TEST(RecordingProxy, RecordsTargetsCredentialsAndConnectsFromItsExitAddress) {
  LocalServer srv;
  std::mutex mutex;
  std::set<std::string> clients;
  srv.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    clients.insert(req.remote_addr);
    res.set_content("hello", "text/plain");
  });
  srv.start();
  RecordingProxy proxy({.hosts = {{"site.example", "127.0.0.1"}}});
  const std::string port = std::to_string(srv.port());

  struct Case {
    std::string proxy_url;
    std::string url;
    bool served;
    std::string username;
    std::string password;
  };
  const std::string bare = proxy.url().substr(std::string("socks5://").size());
  const Case cases[] = {
      {proxy.url(), "http://site.example:" + port + "/", true, "", ""},
      {"socks5h://page-7:pw@" + bare, "http://site.example:" + port + "/", true, "page-7", "pw"},
      {proxy.url(), "http://127.0.0.1:" + port + "/", true, "", ""},
      {proxy.url(), "http://unknown.example:" + port + "/", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_url + " " + c.url);
    proxy.clear();
    auto client = build_http_client(c.proxy_url, 10.0);
    if (c.served) {
      EXPECT_EQ(client->get(c.url, true).body, "hello");
    } else {
      EXPECT_THROW(client->get(c.url, true), HttpError);
    }
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1U);
    const std::string host = c.url.substr(7, c.url.rfind(':') - 7);
    EXPECT_EQ(seen[0].host, host);
    EXPECT_EQ(seen[0].port, srv.port());
    EXPECT_EQ(seen[0].connected, c.served);
    EXPECT_EQ(seen[0].offered_password, !c.username.empty());
    EXPECT_EQ(seen[0].username, c.username);
    EXPECT_EQ(seen[0].password, c.password);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(clients, std::set<std::string>{"127.0.0.2"});
}

}  // namespace
}  // namespace skimrook::test
