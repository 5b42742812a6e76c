// The browser's way out through the SOCKS5 proxy, and the recording proxy that the tests use to
// see what goes through it.

#include "socks_relay.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture_test_support.h"
#include "http_client.h"
#include "pipeline_harness.h"
#include "record_printing.h"
#include "recording_proxy.h"
#include "test_fixtures.h"
#include "timestamp_authority.h"

namespace skimrook::test {
namespace {

PrivateTmpRoot tmp_root;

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

// The relay passes the browser's requests on with the page's credentials, refuses the browser's
// own calls home, and fails closed when the proxy is gone.
TEST(SocksRelay, AddsCredentialsRefusesBackgroundHostsAndFailsClosed) {
  LocalServer srv;
  srv.server().Get("/",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  srv.start();
  auto proxy = std::make_unique<RecordingProxy>(
      RecordingProxy::Options{.hosts = {{"site.example", "127.0.0.1"}, {"accounts.google.com", "127.0.0.1"}}});
  const std::string site = "http://site.example:" + std::to_string(srv.port()) + "/";
  const std::string port = std::to_string(proxy->port());

  for (const std::optional<std::string>& user :
       {std::optional<std::string>(), std::optional<std::string>("run-page-3")}) {
    SCOPED_TRACE(user.value_or("(no credentials)"));
    proxy->clear();
    auto upstream = parse_socks_proxy(user ? "socks5://" + *user + ":pw@127.0.0.1:" + port : proxy->url());
    ASSERT_TRUE(upstream);
    SocksRelay relay(*upstream, browser_background_hosts());
    auto client = build_http_client(relay.proxy_server(), 10.0);
    EXPECT_EQ(client->get(site, true).body, "hello");
    EXPECT_THROW(client->get("http://accounts.google.com:" + std::to_string(srv.port()) + "/", true), HttpError);
    EXPECT_THROW(client->get("http://ACCOUNTS.google.com.:" + std::to_string(srv.port()) + "/", true), HttpError);
    const auto seen = proxy->requests();
    ASSERT_EQ(seen.size(), 1U) << "the refused host never reaches the proxy";
    EXPECT_EQ(seen[0].host, "site.example");
    EXPECT_EQ(seen[0].offered_password, user.has_value());
    EXPECT_EQ(seen[0].username, user.value_or(""));
    EXPECT_EQ(relay.refused().size(), 2U);
  }

  // The proxy stops: the relay answers with a failure and connects nothing itself.
  SocksRelay relay(*parse_socks_proxy(proxy->url()), browser_background_hosts());
  proxy.reset();
  auto client = build_http_client(relay.proxy_server(), 10.0);
  EXPECT_THROW(client->get(site, true), HttpError);
}

// A site with names of its own, all leading to one loopback server through the recording proxy:
// a home page with a style sheet, a script and an image on three further hosts, a link that
// redirects to a fifth host, and a file on a sixth.
class NamedSite {
 public:
  NamedSite() {
    auto& s = server_.server();
    s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><title>Home</title>"
          "<link rel=\"stylesheet\" href=\"" +
              url("static", "/site.css") +
              "\">"
              "<script src=\"" +
              url("cdn", "/app.js") +
              "\"></script></head><body>"
              "<img src=\"" +
              url("img", "/logo.svg") +
              "\" width=\"40\" height=\"40\">"
              "<a href=\"/go\">next</a> <a href=\"" +
              url("files", "/report.pdf") +
              "\">report</a>"
              "</body></html>",
          "text/html");
    });
    s.Get("/go",
          [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(url("other", "/landing")); });
    s.Get("/landing", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><title>Landing</title></head><body>"
          "<img src=\"" +
              url("img", "/logo.svg") + "\" width=\"40\" height=\"40\"></body></html>",
          "text/html");
    });
    s.Get("/site.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("body{background:#eef}", "text/css");
    });
    s.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("document.title += '';", "application/javascript");
    });
    s.Get("/logo.svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"40\"></svg>", "image/svg+xml");
    });
    s.Get("/report.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("%PDF-1.4 fixture", "application/pdf");
    });
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mutex_);
      clients_.insert(req.remote_addr);
    });
    server_.start();
  }

  [[nodiscard]] std::string host(const std::string& name) const { return name + ".skim.test"; }
  [[nodiscard]] std::string url(const std::string& name, const std::string& path) const {
    return "http://" + host(name) + ":" + std::to_string(server_.port()) + path;
  }
  // The proxy's table: every name of the site to the loopback server.
  [[nodiscard]] std::map<std::string, std::string> names() const {
    std::map<std::string, std::string> out;
    for (const char* n : {"www", "static", "cdn", "img", "other", "files"}) out[host(n)] = "127.0.0.1";
    return out;
  }
  // "host:port" of each named host.
  [[nodiscard]] std::set<std::string> targets(std::initializer_list<const char*> hosts) const {
    std::set<std::string> out;
    for (const char* n : hosts) out.insert(host(n) + ":" + std::to_string(server_.port()));
    return out;
  }
  [[nodiscard]] std::set<std::string> clients() {
    std::lock_guard lock(mutex_);
    return clients_;
  }

 private:
  LocalServer server_;
  std::mutex mutex_;
  std::set<std::string> clients_;
};

// A whole run through the proxy asks it for the site's own hosts and nothing else: the crawl, the
// capture (with every subresource) and the downloads, with rotation on and off. With rotation on,
// every stream offers credentials, and each page's browser streams have credentials of their own.
TEST(ProxyRun, AsksTheProxyOnlyForTheSitesOwnHosts) {
  NamedSite site;
  for (const bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotation on" : "rotation off");
    RecordingProxy proxy({.hosts = site.names()});
    ClosedPort no_control;
    RunHarness h(site.url("www", "/"));
    h.live.set_tor_enabled(true);
    h.request.socks_proxy = proxy.url();
    h.live.set_rotate_before_each_page(rotate);
    h.live.set_control_port(no_control.port());
    h.request.follow_links = true;
    h.live.set_same_domain_only(false);
    h.live.set_download_files(true);
    ASSERT_FALSE(h.run().run_failure);
    const auto events = h.drain();
    std::vector<std::string> captured;
    for (const Json& ev : events) {
      if (ev.value("type", "") == "page") {
        EXPECT_EQ(ev["page"]["status"], "success") << ev;
        captured.push_back(ev["page"]["url_requested"]);
      }
    }
    // The crawl takes the linked file for a page too (it is captured like one).
    EXPECT_EQ(captured, (std::vector<std::string>{site.url("www", "/"), site.url("files", "/report.pdf"),
                                                  site.url("other", "/landing")}));
    EXPECT_TRUE(std::filesystem::exists(h.base() / "downloads" / "report.pdf"));

    EXPECT_EQ(proxy.targets(), site.targets({"www", "static", "cdn", "img", "other", "files"}));
    EXPECT_EQ(site.clients(), std::set<std::string>{"127.0.0.2"}) << "a request went around the proxy";

    const auto requests = proxy.requests();
    if (!rotate) {
      for (const auto& r : requests) EXPECT_FALSE(r.offered_password) << r.host << " " << r.username;
      continue;
    }
    // Every stream offers a user name of this run; the browser's carry their page's number.
    std::set<std::string> page_names;
    std::string run_tag;
    for (const auto& r : requests) {
      ASSERT_TRUE(r.offered_password) << r.host;
      const auto cut =
          r.username.find("-page-") != std::string::npos ? r.username.find("-page-") : r.username.find("-crawl-");
      ASSERT_NE(cut, std::string::npos) << r.username;
      if (run_tag.empty()) run_tag = r.username.substr(0, cut);
      EXPECT_EQ(r.username.substr(0, cut), run_tag);
      if (r.username.find("-files-") == std::string::npos && r.username.find("-crawl-") == std::string::npos) {
        page_names.insert(r.username);
      }
    }
    EXPECT_EQ(page_names, (std::set<std::string>{run_tag + "-page-1", run_tag + "-page-2", run_tag + "-page-3"}));
    // The crawl's fetches (home, the redirect, the file's HEAD) each have a user name of their own.
    std::set<std::string> crawl_names;
    for (const auto& r : requests) {
      if (r.username.find("-crawl-") != std::string::npos) crawl_names.insert(r.username);
    }
    EXPECT_GE(crawl_names.size(), 2U);
  }
}

// With Tor on, the time stamp of the run's hash list is asked for through the proxy, by the
// authority's name, like every other request of the run; the authority sees only the proxy.
TEST(ProxyRun, TimeStampsAreAskedForThroughTheProxy) {
  NamedSite site;
  test::TimestampAuthority authority(test::TimestampAuthority::Mode::kGranted);
  auto names = site.names();
  names["tsa.skim.test"] = "127.0.0.1";
  RecordingProxy proxy({.hosts = names});
  ClosedPort no_control;
  RunHarness h(site.url("www", "/"));
  h.live.set_tor_enabled(true);
  h.request.socks_proxy = proxy.url();
  h.live.set_control_port(no_control.port());
  const std::string tsa_url = "http://tsa.skim.test:" + std::to_string(authority.port()) + "/tsa";
  h.cfg.with([&](Json& cfg) { cfg["evidence"]["timestamp_urls"] = Json::array({tsa_url}); });
  ASSERT_FALSE(h.run().run_failure);
  const auto events = h.drain();
  bool saved = false;
  for (const Json& ev : events) saved |= ev.value("message", "").starts_with("Time stamp saved: ");
  EXPECT_TRUE(saved) << dump_json(events);
  const auto targets = proxy.targets();
  EXPECT_TRUE(targets.contains("tsa.skim.test:" + std::to_string(authority.port())))
      << ::testing::PrintToString(targets);
  // Nothing but the site's own hosts and the authority: the archive's recording adds none.
  auto expected = site.targets({"www", "static", "cdn", "img"});
  expected.insert("tsa.skim.test:" + std::to_string(authority.port()));
  EXPECT_EQ(targets, expected);
  const auto queries = authority.queries();
  ASSERT_EQ(queries.size(), 1U);
  EXPECT_EQ(queries[0].remote_addr, "127.0.0.2") << "the time stamp went around the proxy";
}

// A UDP "STUN server" on loopback that counts the datagrams it receives.
class UdpCounter {
 public:
  UdpCounter() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("udp bind failed");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd_, buf, sizeof buf, 0) >= 0) ++count_;
      }
    });
  }
  ~UdpCounter() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// Whether an interface other than loopback is up: without one, WebRTC gathers no candidates and
// sends no STUN request even without a proxy.
bool has_non_loopback_interface() {
  const std::string route = read_text("/proc/net/route");
  std::istringstream lines(route);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    if (!line.empty() && !line.starts_with("lo")) return true;
  }
  return false;
}

// A page that opens an RTCPeerConnection to a STUN server on loopback: with the proxy on, no UDP
// reaches it; the control run without a proxy must reach it, or the test would prove nothing.
TEST(ProxyRun, WebRtcSendsNoUdpAroundTheProxy) {
  if (!has_non_loopback_interface())
    GTEST_SKIP() << "no network interface besides loopback: WebRTC would gather nothing";
  UdpCounter stun;
  LocalServer srv;
  const std::string page =
      "<!doctype html><html><head><title>rtc</title></head><body><script>"
      "const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:" +
      std::to_string(stun.port()) +
      "'}]});"
      "pc.createDataChannel('d');"
      "pc.onicegatheringstatechange = () => { document.title = pc.iceGatheringState; };"
      "pc.createOffer().then(o => pc.setLocalDescription(o));"
      "</script></body></html>";
  srv.server().Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  srv.start();
  RecordingProxy proxy;
  BrowserOptions cfg = parse_browser_options(test_config()["browser"]);
  cfg.settle_delay_ms = 3000;  // time for the candidates to be gathered
  cfg.timeout_ms = 60000;
  TempDir dir;
  StopFlag stop;
  SharedSlot<CaptureChild> active;
  const std::filesystem::path program = SKIMROOK_BINARY_DIR "/skimrook";

  for (const bool proxied : {true, false}) {
    SCOPED_TRACE(proxied ? "proxy on" : "proxy off (control)");
    const int before = stun.count();
    const std::optional<std::string> proxy_url = proxied ? std::optional<std::string>(proxy.url()) : std::nullopt;
    const PageResult r =
        capture_with_stop(program, srv.url("/"), (dir / "rtc.png").string(), proxy_url, cfg, stop, active);
    ASSERT_EQ(r.status, PageStatus::success) << r;
    if (proxied) {
      EXPECT_EQ(stun.count(), before) << "UDP reached the STUN server with the proxy on";
      EXPECT_EQ(proxy.targets(), std::set<std::string>{"127.0.0.1:" + std::to_string(srv.port())});
    } else {
      EXPECT_GT(stun.count(), before) << "the control run never reached the STUN server";
    }
  }
}

// With the proxy on, a page sees what a normal browser shows for navigator.webdriver (false).
TEST(ProxyRun, PagesSeeNoWebDriverFlag) {
  LocalServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><html><head><title>t</title></head><body><script>"
        "document.title = 'webdriver=' + navigator.webdriver + ' ua=' + navigator.userAgent;"
        "</script></body></html>",
        "text/html");
  });
  srv.start();
  RecordingProxy proxy;
  BrowserOptions cfg = parse_browser_options(test_config()["browser"]);
  cfg.timeout_ms = 60000;
  TempDir dir;
  StopFlag stop;
  SharedSlot<CaptureChild> active;
  const PageResult r = capture_with_stop(SKIMROOK_BINARY_DIR "/skimrook", srv.url("/"), (dir / "fp.png").string(),
                                         proxy.url(), cfg, stop, active);
  ASSERT_EQ(r.status, PageStatus::success) << r;
  const std::string title = r.title.value_or("");
  EXPECT_TRUE(title.starts_with("webdriver=false ")) << title;
  std::cout << "page sees: " << title << "\n";
}

}  // namespace
}  // namespace skimrook::test
