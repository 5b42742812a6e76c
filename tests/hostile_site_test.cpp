// Whole runs against sites that misbehave: redirect loops and redirects away from HTTP, a huge
// page, servers that stall or cut the body short, a broken content coding, pages whose scripts
// never yield or never stop loading, and download links built to climb out of the downloads
// folder. Each misbehaviour ends as a recorded failure; the run goes on and writes its reports.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "capture_process.h"
#include "capture_test_support.h"
#include "config_manager.h"
#include "crawler.h"
#include "journal_file.h"
#include "json_style.h"
#include "pipeline_harness.h"
#include "record_printing.h"
#include "run_pipeline.h"
#include "test_fixtures.h"
#include "utils.h"

namespace skimrook {
namespace {

namespace fs = std::filesystem;
using test::ClosedPort;
using test::contains;
using test::Gate;
using test::html_page;
using test::LocalServer;
using test::read_text;
using test::TempDir;
using test::test_config;

// Every browser profile and capture folder of this program lands below this root.
const test::PrivateTmpRoot tmp_root;

constexpr const char* kNoPages = "No pages were discovered from the starting URL.";

// This process's memory from /proc/self/status, in KiB ("VmRSS", "VmHWM").
long long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// How many times the memory of the normal build a bound allows. AddressSanitizer puts guard zones
// around every allocation, keeps freed blocks aside for a while and maps shadow memory for what is
// in use, so the same work holds more memory: about three times as much is the typical overhead its
// authors give, more where allocations are small, such as a parsed page's nodes (the largest page
// of links takes about 270 MiB in the normal build and about 560 MiB under it). The normal build's
// bounds stay as they are.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long kMemoryFactor = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long long kMemoryFactor = 3;
#else
constexpr long long kMemoryFactor = 1;
#endif
#else
constexpr long long kMemoryFactor = 1;
#endif

// A bound on the rise of this process's memory, in MiB: `normal_mib` in the normal build.
constexpr long long memory_bound_mib(long long normal_mib) { return normal_mib * kMemoryFactor; }

// Peak resident memory of this process above what it held when the measurement began.
class PeakMemory {
 public:
  PeakMemory() {
    // "5" resets the peak (VmHWM) to the present resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kib_ = status_kib("VmRSS");
  }
  [[nodiscard]] long long rise_mib() const { return (status_kib("VmHWM") - start_kib_) / 1024; }
  [[nodiscard]] static long long peak_mib() { return status_kib("VmHWM") / 1024; }

 private:
  long long start_kib_ = 0;
};

// A gzip stream of zeros that never has to be compressed whole: the header with the first MiB,
// then one block that each adds another MiB. Every block ends in a full flush, so the same bytes
// can be repeated any number of times.
struct ZeroBomb {
  std::string head;
  std::string block;
  ZeroBomb() {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0');
    const auto run = [&] {
      std::string out(zeros.size(), '\0');
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(zeros.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FULL_FLUSH);
      out.resize(out.size() - z.avail_out);
      return out;
    };
    head = run();
    block = run();
    deflateEnd(&z);
  }
};

// A page of `count` links to /l0, /l1, ... (about 25 bytes a link), or as many as fit in `max_size`.
std::string link_page(std::size_t count, std::size_t max_size = std::string::npos) {
  std::string body = "<!doctype html><html><head><title>Links</title></head><body>\n";
  for (std::size_t i = 0; i < count; ++i) {
    std::string a = "<a href=\"/l" + std::to_string(i) + "\">x</a>\n";
    if (max_size != std::string::npos && body.size() + a.size() + 16 > max_size) break;
    body += a;
  }
  return body + "</body></html>";
}

// The two link pages, made once (and made before any memory is measured).
const std::string& million_links() {
  static const std::string page = link_page(1000000);
  return page;
}
// The largest page of links that the default body limit lets through.
const std::string& largest_links() {
  static const std::string page = link_page(1000000, kDefaultMaxBodyBytes);
  return page;
}

// 50 MB: a title, a link, then filler the browser would have to read through.
const std::string& big_page() {
  static const std::string page = [] {
    std::string body = "<!doctype html><html><head><title>Big</title></head><body><a href=\"/ok\">ok</a><p>";
    body.reserve(50U << 20);
    while (body.size() < (50U << 20)) body += "filler text that goes on and on. ";
    return body + "</p></body></html>";
  }();
  return page;
}

// The name a screenshot gets when its first choice is taken.
std::string numbered_first_shot(const std::string& name) { return name.substr(0, name.size() - 4) + "-2.png"; }

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// A bare TCP server for answers no well-behaved HTTP library would send: it reads the request
// head and answers by path. /stall sends headers and part of the body, then nothing until the
// server stops; /cut promises more body than it sends and closes; /badgzip and /badcoding send
// bodies that do not match their Content-Encoding.
class RawServer {
 public:
  RawServer() {
    listen_fd_ = std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;  // the kernel's choice, read back below
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (bind(listen_fd_->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_->get(), 16) != 0) {
      throw std::runtime_error("raw server bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_->get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wake_read_ = std::make_unique<Fd>(fds[0]);
    wake_write_ = std::make_unique<Fd>(fds[1]);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    const char byte = 'x';
    (void)!write(wake_write_->get(), &byte, 1);
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // True when the server is stopping (the wake pipe is readable), after waiting at most `ms`.
  bool stopping(int ms) {
    pollfd p{wake_read_->get(), POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_->get(), POLLIN, 0}, {wake_read_->get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      const int fd = accept4(listen_fd_->get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // False once the peer has gone.
  static bool send_some(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void serve(int raw_fd) {
    const Fd fd(raw_fd);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string method = head.substr(0, sp1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string page = html_page("Raw", {});
    auto answer = [&](const std::string& extra_headers, const std::string& body, std::size_t length) {
      send_all(fd.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n" + extra_headers +
                             "Content-Length: " + std::to_string(length) + "\r\n\r\n" +
                             (method == "HEAD" ? std::string() : body));
    };
    // Headers, then the body from `next` until it returns false, the client goes or the server stops.
    auto stream = [&](const std::string& headers, const std::function<bool(std::string&)>& next) {
      if (!send_some(fd.get(), "HTTP/1.1 200 OK\r\nConnection: close\r\n" + headers + "\r\n")) return;
      if (method == "HEAD") return;
      std::string piece;
      while (!stopping(0) && next(piece)) {
        if (!send_some(fd.get(), piece)) return;
      }
    };
    if (path == "/bomb") {
      // 5 GiB of zeros behind 5 MB of gzip.
      static const ZeroBomb bomb;
      int blocks = 0;
      stream("Content-Type: text/html\r\nContent-Encoding: gzip\r\n", [&](std::string& piece) {
        piece = blocks == 0 ? bomb.head : bomb.block;
        return ++blocks <= 5 * 1024;
      });
    } else if (path == "/endless" || path == "/endless.bin") {
      const std::string type = path == "/endless" ? "text/html" : "image/png";
      stream("Content-Type: " + type + "\r\n", [](std::string& piece) {
        if (piece.empty()) {
          for (int i = 0; i < 2048; ++i) piece += "<p>and on and on</p>\n";
        }
        return true;
      });
    } else if (path == "/drip") {
      stream("Content-Type: text/html\r\n", [this](std::string& piece) {
        piece = "<";
        return !stopping(100);
      });
    } else if (path == "/million-links" || path == "/largest-links") {
      const std::string& body = path == "/million-links" ? million_links() : largest_links();
      if (send_some(fd.get(), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n") &&
          method != "HEAD") {
        send_some(fd.get(), body);
      }
    } else if (path == "/big") {
      // Uncompressed, so that the answer starts at once however busy the machine is.
      answer("", big_page(), big_page().size());
    } else if (path == "/stall") {
      answer("", "<!doctype html><html><head><title>Sta", page.size());
      stopping(60000);
    } else if (path == "/cut") {
      answer("", page.substr(0, 20), 100000);
    } else if (path == "/badgzip") {
      answer("Content-Encoding: gzip\r\n", page, page.size());
    } else if (path == "/badcoding") {
      answer("Content-Encoding: x-rot13\r\n", page, page.size());
    } else {
      send_all(fd.get(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  int port_ = 0;
  std::unique_ptr<Fd> listen_fd_;
  std::unique_ptr<Fd> wake_read_;
  std::unique_ptr<Fd> wake_write_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor thread adds, joined after it ends
};

// The well-formed but hostile part of the site, on cpp-httplib.
class HostileSite {
 public:
  HostileSite() {
    auto& s = srv_.server();
    auto redirect = [&s](const std::string& from, const std::string& to) {
      s.Get(from, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, 302); });
    };
    redirect("/loop", "/loop2");
    redirect("/loop2", "/loop");
    redirect("/to-ftp", "ftp://127.0.0.1:" + std::to_string(ftp_port_.port()) + "/x.html");
    redirect("/to-file", "file:///etc/passwd");
    redirect("/to-gopher", "gopher://127.0.0.1:70/1");
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("Fine", {"/dl/..%2f..%2fevil.pdf", "/../../evil.pdf", "/dl/%2e%2e/%2e%2e/evil2.pdf",
                                         "/dl/..%5c..%5cevil3.pdf"}),
                      "text/html");
    });
    // Any file link: a PDF whose body names the path it was asked for.
    s.Get(R"(/.*\.pdf)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("%PDF-1.4 " + req.path, "application/pdf");
    });
    s.Get("/spin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("Spin", {}, "<script>for(;;){}</script>"), "text/html");
    });
    s.Get("/spin-later", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("Spin later", {}, "<script>setTimeout(function(){for(;;){}},0)</script>"), "text/html");
    });
    s.Get("/alerts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("Alerts", {},
                                "<script>alert('one');confirm('two');prompt('three');"
                                "for(var i=0;i<20;i++){window.open('/ok?'+i,'_blank');}"
                                "onbeforeunload=function(){return 'stay';};"
                                "setInterval(function(){alert('again');window.open('/ok','_blank');},10);</script>"),
                      "text/html");
    });
    s.Get("/tall", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          html_page("Tall", {}, "<div style=\"height:200000px;background:linear-gradient(red,blue)\"></div>"),
          "text/html");
    });
    s.Get("/forever", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(html_page("Forever", {}, "<img src=\"/forever.png\">"), "text/html");
    });
    s.Get("/forever.png", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait(std::chrono::seconds(30));
      res.status = 404;
    });
    srv_.start();
  }
  ~HostileSite() {
    gate_.open();
    srv_.stop();
  }
  HostileSite(const HostileSite&) = delete;
  HostileSite& operator=(const HostileSite&) = delete;
  [[nodiscard]] std::string url(const std::string& path) const { return srv_.url(path); }

 private:
  ClosedPort ftp_port_;
  LocalServer srv_;
  Gate gate_;
};

// One run with the window's fields as a user would leave them (Tor off), in a sandbox folder.
struct SiteRun : test::RunHarness {
  std::vector<Json> events;
  Json payload;
  RunEndedEvent ended;

  explicit SiteRun(const std::string& url, const std::optional<fs::path>& working_dir = std::nullopt)
      : RunHarness(url, working_dir) {
    live.set_same_domain_only(false);
    request.max_height = 2000;
    request.timeout_ms = 1000;
  }

  // Runs to the end on a worker thread (bounded), then reads back the log and checks that both
  // reports exist and that nothing was written outside the four output folders.
  void go(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::promise<void> finished;
    auto done = finished.get_future();
    std::thread worker([&] {
      ended = run();
      EXPECT_FALSE(ended.run_failure) << ended.run_failure.value_or("");
      finished.set_value();
    });
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end; stopping it";
      stop_like_window();
    }
    worker.join();
    events = drain();

    const auto [log_path, report_path] = test::saved_paths(events);
    ASSERT_FALSE(log_path.empty());
    EXPECT_TRUE(fs::is_regular_file(report_path)) << report_path;
    ASSERT_NO_THROW(payload = parse_json(read_text(log_path)));
    ASSERT_GE(events.size(), 2U);
    EXPECT_TRUE(events[events.size() - 2]["message"].get<std::string>().starts_with("Finished. Report: "))
        << events[events.size() - 2];

    const std::string out = base().string() + "/";
    for (const auto& entry : fs::recursive_directory_iterator(wd.path())) {
      // Links a test planted point outside on purpose; what matters is where the run wrote.
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      const std::string p = fs::canonical(entry.path()).string();
      EXPECT_TRUE(p.starts_with(out + "screenshots/") || p.starts_with(out + "downloads/") ||
                  p.starts_with(out + "logs/") || p.starts_with(out + "reports/") || p.starts_with(out + "archives/"))
          << p;
    }
    EXPECT_EQ(test::wait_until_no_process_mentions(tmp_root.path().string()), std::vector<int>{})
        << "a capture child or browser outlived the run";
  }

  // The crawl log entry for `url`, or null.
  [[nodiscard]] Json crawl_entry(const std::string& url) const {
    for (const Json& e : payload["crawl_log"]) {
      if (e["url"] == url) return e;
    }
    return nullptr;
  }
  [[nodiscard]] Json page(const std::string& url) const {
    for (const Json& p : payload["pages"]) {
      if (p["url_requested"] == url) return p;
    }
    return nullptr;
  }
};

// A URL that fails at the HTTP level, and a part of the failure text it must leave in the
// crawl log (lower case).
struct HttpCase {
  const char* name;
  std::string url;
  std::vector<std::string> error_any_of;
};

std::vector<HttpCase> http_cases(const HostileSite& site, const RawServer& raw) {
  return {
      {"redirect loop", site.url("/loop"), {"redirect"}},
      {"redirect to ftp", site.url("/to-ftp"), {"protocol", "scheme", "unsupported"}},
      {"redirect to file", site.url("/to-file"), {"protocol", "scheme", "unsupported"}},
      {"redirect to gopher", site.url("/to-gopher"), {"protocol", "scheme", "unsupported"}},
      {"headers then stall", raw.url("/stall"), {"timeout", "timed out", "too slow", "operation too slow"}},
      {"closed mid-body", raw.url("/cut"), {"outstanding", "partial", "closed"}},
      {"bad gzip", raw.url("/badgzip"), {"decod", "gzip", "content encoding"}},
      {"unknown coding", raw.url("/badcoding"), {"encoding", "decod"}},
  };
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool mentions_any(const std::string& text, const std::vector<std::string>& parts) {
  const std::string low = lower(text);
  for (const auto& p : parts) {
    if (contains(low, p)) return true;
  }
  return false;
}

// Each hostile URL as the start page: the crawl records the failure, the run ends on "no pages"
// and still writes both reports.
TEST(HostileSite, HttpFailuresAsTheStartPage) {
  HostileSite site;
  RawServer raw;
  for (const auto& c : http_cases(site, raw)) {
    SCOPED_TRACE(c.name);
    SiteRun run(c.url);
    run.go();
    ASSERT_EQ(run.payload["crawl_log"].size(), 1U) << run.payload.dump(2);
    const Json& entry = run.payload["crawl_log"][0];
    ASSERT_TRUE(entry.contains("error")) << entry;
    EXPECT_TRUE(mentions_any(entry["error"], c.error_any_of)) << entry;
    std::printf("%s: %s\n", c.name, entry["error"].get<std::string>().c_str());
    EXPECT_EQ(run.payload["errors"], Json::array({kNoPages}));
    EXPECT_EQ(run.payload["pages"], Json::array());
  }
}

// The same URLs as links of one page: every one fails in the crawl log, and the run still captures
// the good pages and saves the good files, with download names that stay inside the downloads folder.
TEST(HostileSite, HttpFailuresAsLinksAndClimbingDownloadNames) {
  HostileSite site;
  RawServer raw;
  const auto cases = http_cases(site, raw);
  std::vector<std::string> links;
  for (const auto& c : cases) links.push_back(c.url);
  links.push_back(site.url("/ok"));

  LocalServer start;
  start.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(html_page("Start", links), "text/html");
  });
  start.start();

  SiteRun run(start.url("/"));
  run.request.follow_links = true;
  run.live.set_download_files(true);
  // Long enough for the good pages on a busy machine; the stall still fails after 5 s.
  run.request.timeout_ms = 5000;
  run.go();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json entry = run.crawl_entry(c.url);
    ASSERT_TRUE(entry.is_object()) << run.payload["crawl_log"].dump(2);
    EXPECT_EQ(entry["depth"], 1);
    ASSERT_TRUE(entry.contains("error")) << entry;
    EXPECT_TRUE(mentions_any(entry["error"], c.error_any_of)) << entry;
  }
  ASSERT_EQ(run.payload["pages"].size(), 2U) << run.payload["pages"].dump(2);
  for (const Json& page : run.payload["pages"]) EXPECT_EQ(page["status"], "success") << page;

  // The download links of /ok: whatever each name becomes, it is saved inside the downloads folder.
  const fs::path downloads = run.base() / "downloads";
  std::size_t saved = 0;
  for (const Json& f : run.payload["files"]) {
    if (f["status"] != "downloaded") continue;
    ++saved;
    const fs::path to = f["saved_to"].get<std::string>();
    EXPECT_EQ(fs::weakly_canonical(to).parent_path(), downloads) << f;
    EXPECT_TRUE(read_text(to).starts_with("%PDF-1.4 ")) << f;
  }
  EXPECT_GE(saved, 3U) << run.payload["files"].dump(2);
  for (const Json& f : run.payload["files"]) std::printf("%s\n", f.dump().c_str());
  for (const char* name : {"evil.pdf", "evil2.pdf", "evil3.pdf"}) {
    EXPECT_FALSE(fs::exists(run.wd / name));
    EXPECT_FALSE(fs::exists(run.wd.path().parent_path() / name));
    EXPECT_FALSE(fs::exists(run.base() / name));
  }
}

// Bodies built to exhaust memory, fetched by the crawl as pages whose links it wants: each ends
// as a failed entry (or, for an answer that is not HTML, a page read only to its headers) while
// this process's memory stays flat. The largest page the default accepts is parsed, its links cut.
TEST(HostileSite, CrawlMemoryStaysFlat) {
  RawServer raw;
  (void)million_links();
  (void)largest_links();
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> error_any_of;  // empty: the URL becomes a page
    long long bound_mib;
    double transfer_timeout_s = 0;
  };
  const Case cases[] = {
      {"5 GiB compression bomb", "/bomb", {"crawl.max_body_bytes"}, 100},
      {"endless page", "/endless", {"crawl.max_body_bytes"}, 100},
      {"endless answer that is not HTML", "/endless.bin", {}, 100},
      {"page of a million links", "/million-links", {"crawl.max_body_bytes"}, 100},
      // gumbo's tree of the whole page is the largest thing a crawl holds.
      {"largest accepted page of links", "/largest-links", {}, 400},
      {"one byte at a time", "/drip", {"timed out", "timeout"}, 100, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = build_http_client(std::nullopt, 10.0, {}, c.transfer_timeout_s);
    const PeakMemory memory;
    const CrawlResult r = crawl_urls(raw.url(c.path), *client, true, 1, false, false, 1);
    const long long rise = memory.rise_mib();
    std::printf("%s: memory rose by %lld MiB\n", c.name, rise);
    EXPECT_LT(rise, memory_bound_mib(c.bound_mib));
    ASSERT_EQ(r.crawl_log.size(), 1U);
    if (c.error_any_of.empty()) {
      EXPECT_FALSE(r.crawl_log[0].error.has_value()) << r.crawl_log[0];
      EXPECT_EQ(r.pages.size(), 1U);
    } else {
      EXPECT_TRUE(mentions_any(r.crawl_log[0].error.value_or(""), c.error_any_of)) << r.crawl_log[0];
      EXPECT_TRUE(r.pages.empty());
    }
    if (c.path == "/largest-links") {
      ASSERT_EQ(r.notices.size(), 1U);
      EXPECT_TRUE(contains(r.notices[0], "crawl.max_links_per_page")) << r.notices[0];
    }
  }
}

// The whole run against every bound at once, with links planted where the run writes: the memory
// of the run's process stays flat, nothing is written through a link or over an existing file,
// and every problem is in the record.
TEST(HostileSite, WholeRunStaysBoundedAndOverwritesNothing) {
  HostileSite site;
  RawServer raw;
  (void)million_links();
  const std::vector<std::string> links = {raw.url("/bomb"),         raw.url("/endless"), raw.url("/million-links"),
                                          raw.url("/endless.bin"),  site.url("/tall"),   site.url("/a/report.pdf"),
                                          site.url("/b/report.pdf")};
  LocalServer start;
  start.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(html_page("Start", links), "text/html");
  });
  start.start();

  SiteRun run(start.url("/"));
  run.request.follow_links = true;
  run.live.set_download_files(true);
  run.request.max_depth = 2;  // the crawl reads the linked pages' bodies
  run.request.timeout_ms = 6000;
  run.cfg.with([](Json& cfg) { cfg["downloads"]["max_file_bytes"] = 1 << 20; });

  TempDir elsewhere;
  const fs::path victim = elsewhere / "victim.txt";
  test::write_text(victim, "not the run's to write");
  fs::create_directories(run.base() / "downloads");
  fs::create_directories(run.base() / "screenshots");
  fs::create_symlink(victim, run.base() / "downloads" / "report.pdf");
  const std::string first_shot = "001_" + url_to_filename(start.url("/"));
  fs::create_symlink(victim, run.base() / "screenshots" / first_shot);

  const PeakMemory memory;
  run.go(std::chrono::seconds(600));  // hang guard
  std::printf("run: memory rose by %lld MiB, peak resident %lld MiB\n", memory.rise_mib(), PeakMemory::peak_mib());
  EXPECT_LT(memory.rise_mib(), memory_bound_mib(400));

  for (const char* path : {"/bomb", "/endless", "/million-links"}) {
    const Json entry = run.crawl_entry(raw.url(path));
    EXPECT_TRUE(contains(entry.value("error", ""), "crawl.max_body_bytes")) << path << ": " << entry;
  }
  EXPECT_EQ(test::read_text(victim), "not the run's to write");
  ASSERT_FALSE(run.payload["pages"].empty());
  const std::string shot = run.payload["pages"][0]["screenshot"];
  EXPECT_EQ(shot, (run.base() / "screenshots" / numbered_first_shot(first_shot)).string());
  EXPECT_TRUE(run.page(site.url("/tall")).is_object())
      << run.payload["pages"].dump(2) << "\ncrawl entry: " << run.crawl_entry(site.url("/tall")).dump(2)
      << "\nerrors: " << run.payload["errors"].dump(2) << "\nevents: " << Json(run.events).dump(1);

  std::vector<std::string> saved;
  for (const Json& f : run.payload["files"]) {
    if (f["url"] == raw.url("/endless.bin")) {
      EXPECT_TRUE(contains(f.value("error", ""), "downloads.max_file_bytes")) << f;
    } else if (f["status"] == "downloaded") {
      saved.push_back(fs::path(f["saved_to"].get<std::string>()).filename());
    }
  }
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"report-2.pdf", "report-3.pdf"})) << run.payload["files"].dump(2);
  const std::string report = read_text(test::saved_paths(run.events).report);
  EXPECT_TRUE(contains(report, "src=\"../screenshots/" + numbered_first_shot(first_shot) + "\""))
      << report.substr(0, 2000);
}

// Folders replaced by links to elsewhere: every write into them fails and says why; the run
// still ends with its record, and nothing reaches the folders the links point at.
TEST(HostileSite, PlantedFolderLinksFailTheirWrites) {
  HostileSite site;
  SiteRun run(site.url("/ok"));
  run.live.set_download_files(true);
  TempDir shots_elsewhere;
  TempDir downloads_elsewhere;
  fs::create_directories(run.base());
  fs::create_symlink(shots_elsewhere.path(), run.base() / "screenshots");
  fs::create_symlink(downloads_elsewhere.path(), run.base() / "downloads");
  // The archive's folder too: the run goes on without its archive.
  TempDir archives_elsewhere;
  fs::create_symlink(archives_elsewhere.path(), run.base() / "archives");
  run.go();
  ASSERT_EQ(run.payload["pages"].size(), 1U);
  EXPECT_EQ(run.payload["pages"][0]["status"], "error");
  EXPECT_TRUE(contains(run.payload["pages"][0].value("error", ""), "not a real folder")) << run.payload["pages"][0];
  ASSERT_FALSE(run.payload["files"].empty());
  for (const Json& f : run.payload["files"]) {
    EXPECT_TRUE(contains(f.value("error", ""), "not a real folder")) << f;
  }
  EXPECT_TRUE(fs::is_empty(shots_elsewhere.path()));
  EXPECT_TRUE(fs::is_empty(downloads_elsewhere.path()));
  EXPECT_TRUE(fs::is_empty(archives_elsewhere.path()));
  // The archive the configuration asks for is owed, and missing: the run's end says so, so that
  // skimrook-run exits 1.
  EXPECT_EQ(run.ended.not_written, std::vector<OwedFile>{OwedFile::kWebArchive});
}

// A second run of the same site into the same folders: its pictures get new names, the first
// run's files and record stay as they were, and a page that failed keeps the empty file that
// reserved its name, so that no report shows another run's picture.
TEST(HostileSite, SecondRunKeepsTheFirstRunsRecords) {
  std::atomic<int> failing_hits{0};
  LocalServer srv;
  srv.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(html_page("Start", {"/fails"}), "text/html");
  });
  // The crawl's request answers; the browser's is sent on to a port where nothing listens, so its
  // capture fails at once.
  const test::ClosedPort closed;
  srv.server().Get("/fails", [&](const httplib::Request&, httplib::Response& res) {
    if (failing_hits++ % 2 == 0) {
      res.set_content(html_page("Fails", {}), "text/html");
    } else {
      res.set_redirect(closed.url("/"));
    }
  });
  srv.start();

  TempDir wd;
  std::vector<Json> payloads;
  std::vector<std::string> reports;
  std::string first_png;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    SiteRun run(srv.url("/"), wd.path());
    run.request.follow_links = true;
    run.go();
    payloads.push_back(run.payload);
    reports.push_back(read_text(test::saved_paths(run.events).report));
    ASSERT_EQ(run.payload["pages"].size(), 2U) << run.payload.dump(2);
    const fs::path shot = run.payload["pages"][0]["screenshot"].get<std::string>();
    if (i == 0) first_png = read_text(shot);
    const fs::path failed = run.payload["pages"][1]["screenshot"].get<std::string>();
    EXPECT_EQ(run.payload["pages"][1]["status"], "error") << run.payload["pages"][1];
    EXPECT_TRUE(fs::is_regular_file(failed)) << failed;
    EXPECT_EQ(fs::file_size(failed), 0U) << failed;
  }
  const fs::path out = fs::canonical(wd.path()) / "out";
  EXPECT_NE(payloads[0]["run_id"], payloads[1]["run_id"]);
  const std::string shot0 = payloads[0]["pages"][0]["screenshot"];
  const std::string shot1 = payloads[1]["pages"][0]["screenshot"];
  EXPECT_EQ(fs::path(shot1).filename().string(), numbered_first_shot(fs::path(shot0).filename().string()));
  EXPECT_EQ(read_text(shot0), first_png);
  EXPECT_EQ(parse_json(read_text(out / "logs" / ("run_" + payloads[0]["run_id"].get<std::string>() + ".json"))),
            payloads[0]);
  EXPECT_TRUE(contains(reports[1], fs::path(shot1).filename().string()));
  EXPECT_TRUE(contains(reports[0], fs::path(shot0).filename().string()));
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(out / "logs")) logs.push_back(e.path().filename());
  // Each run's JSON log, journal and hash list, and the second run's comparison with the first.
  EXPECT_EQ(logs.size(), 7U) << "no temporary file may be left beside the logs";
}

// The record on disk holds every finished page while the run goes on, so that a run whose process
// dies loses at most the page in progress: the journal has the page's line as soon as it is
// finished, and the JSON log beside it (rewritten only now and then) always parses.
TEST(HostileSite, LogOnDiskAfterEachPage) {
  Gate gate;
  std::atomic<int> slow_hits{0};
  LocalServer srv;
  srv.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(html_page("Start", {"/slow"}), "text/html");
  });
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    if (slow_hits++ > 0) gate.wait(std::chrono::seconds(120));  // the browser's request waits
    res.set_content(html_page("Slow", {}), "text/html");
  });
  srv.start();

  SiteRun run(srv.url("/"));
  run.request.follow_links = true;
  run.request.timeout_ms = 60000;
  Json on_disk;
  Json page_line;
  std::thread watcher([&] {
    // Hang guard only: the first page takes seconds.
    test::wait_until(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(run.base() / "logs", ec)) {
            if (e.path().extension() != ".journal") continue;
            const JournalLines journal = read_journal(e.path());
            for (const Json& line : journal.lines) {
              if (line.value("journal", "") == "page") page_line = line;
            }
            if (page_line.is_null()) continue;
            fs::path log = e.path();
            log.replace_extension(".json");
            try {
              on_disk = parse_json(read_text(log));
            } catch (const std::exception&) {
              ADD_FAILURE() << "a log on disk that does not parse: " << log;
            }
            return true;
          }
          return false;
        },
        std::chrono::seconds(120));
    gate.open();
  });
  run.go(std::chrono::seconds(240));
  watcher.join();
  ASSERT_TRUE(page_line.is_object()) << "the first page was not in the journal while the second was captured";
  EXPECT_EQ(page_line["number"], 1);
  EXPECT_EQ(page_line["page"], run.payload["pages"][0]);
  ASSERT_TRUE(on_disk.is_object());
  EXPECT_EQ(on_disk["crawl_log"], run.payload["crawl_log"]);
  EXPECT_EQ(run.payload["pages"].size(), 2U);
  const std::string final_text = read_text(test::saved_paths(run.events).log);
  EXPECT_EQ(final_text, dump_json(run.payload));
}

// Pages that are fine over HTTP but hostile in the browser. Each ends as a page record (an error
// for the ones that can never be captured) and the run goes on to the next page. A page whose
// scripts never end has them stopped and is captured as painted, with a line in the errors.
TEST(HostileSite, BrowserHostilePagesAndAHugePage) {
  HostileSite site;
  struct Case {
    const char* name;
    std::string path;
    std::string status;
  };
  const Case cases[] = {
      {"script loops before load", "/spin", "success"},
      {"script loops after load", "/spin-later", "success"},
      // Every dialog is dismissed and new windows stay apart from the page: it is captured.
      {"alerts and new windows", "/alerts", "success"},
      {"never stops loading", "/forever", "error"},
      {"plain page after them", "/ok", "success"},
  };
  LocalServer start;
  std::vector<std::string> links;
  for (const auto& c : cases) links.push_back(site.url(c.path));
  RawServer raw;
  links.push_back(raw.url("/big"));
  start.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(html_page("Start", links), "text/html");
  });
  start.start();

  SiteRun run(start.url("/"));
  run.request.follow_links = true;
  // The crawl reads the linked pages for their links, so the 50 MB page meets the body limit
  // wherever it sorts among them; the page limit stops the crawl at the first link of /ok (depth 2).
  run.request.max_depth = 2;
  run.request.max_pages = 7;
  // Long enough for the plain page on a busy machine, short for the ones that never finish.
  run.request.timeout_ms = 6000;
  run.go(std::chrono::seconds(600));  // hang guard: about 80 s on a quiet machine

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json page = run.page(site.url(c.path));
    ASSERT_TRUE(page.is_object()) << run.payload["pages"].dump(2);
    EXPECT_EQ(page.value("status", ""), c.status) << page;
    if (c.status == "error") {
      ASSERT_TRUE(page["error"].is_string()) << page;
      EXPECT_FALSE(page["error"].get<std::string>().empty()) << page;
    }
    std::printf("%s: %s\n", c.name, page.dump().substr(0, 400).c_str());
  }
  for (const char* path : {"/spin", "/spin-later"}) {
    const std::string stopped = "Scripts of " + site.url(path) + " were stopped";
    bool noted = false;
    for (const Json& e : run.payload["errors"]) noted = noted || contains(e.get<std::string>(), stopped);
    EXPECT_TRUE(noted) << path << " " << run.payload["errors"].dump(2);
  }
  // The 50 MB page: a failed crawl entry that names the limit; it is never captured.
  const Json big = run.crawl_entry(raw.url("/big"));
  ASSERT_TRUE(big.is_object()) << run.payload["crawl_log"].dump(2);
  EXPECT_TRUE(contains(big.value("error", ""), "crawl.max_body_bytes")) << big;
  EXPECT_TRUE(run.page(raw.url("/big")).is_null());
  EXPECT_EQ(run.payload["pages"].size(), 7U);
}

}  // namespace
}  // namespace skimrook
