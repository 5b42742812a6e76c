// What a capture records for the run's archive: every exchange of a page as WARC records, against
// the real Chromium and fixture servers on loopback, read back with the archive's own reader.

#include "network_recorder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include "archive_test_support.h"
#include "ascii.h"
#include "base64.h"
#include "capture_process.h"
#include "capture_test_support.h"
#include "cdxj.h"
#include "record_printing.h"
#include "recording_proxy.h"
#include "screenshotter.h"
#include "socks_relay.h"
#include "warc_reader.h"

namespace skimrook {
namespace {

using namespace skimrook::test;

PrivateTmpRoot tmp_root;

const std::filesystem::path PROGRAM = SKIMROOK_BINARY_DIR "/skimrook";

// A red 1x1 GIF.
const std::string DOT_GIF(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

std::string gunzip(std::string_view member) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out;
  std::string buffer(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return out;
}

// One record read back: what the archive's reader says of it, and its block split into the HTTP
// head and the payload (for request and response records; the whole block otherwise).
struct Record {
  WarcRecordInfo info;
  std::string http_head;
  std::string payload;

  [[nodiscard]] std::string header(std::string_view name) const {
    std::size_t at = http_head.find("\r\n");
    while (at != std::string::npos && at + 2 < http_head.size()) {
      const std::size_t end = http_head.find("\r\n", at + 2);
      const std::string line = http_head.substr(at + 2, end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos && ascii_iequals(line.substr(0, colon), name)) {
        return std::string(trim_ascii_whitespace(line.substr(colon + 1)));
      }
      at = end;
    }
    return "";
  }
  [[nodiscard]] std::string first_line() const { return http_head.substr(0, http_head.find("\r\n")); }
};

struct Archive {
  WarcScan scan;
  std::vector<Record> records;

  [[nodiscard]] std::vector<const Record*> of(std::string_view type, std::string_view target) const {
    std::vector<const Record*> out;
    for (const auto& r : records) {
      if (r.info.type == type && r.info.target_uri == target) out.push_back(&r);
    }
    return out;
  }
  [[nodiscard]] const Record* by_id(std::string_view id) const {
    for (const auto& r : records) {
      if (r.info.record_id == id) return &r;
    }
    return nullptr;
  }
};

Archive read_archive(const std::filesystem::path& path) {
  Archive archive;
  archive.scan = scan_warc(path);
  const std::string bytes = read_text(path);
  for (const auto& info : archive.scan.records) {
    Record record;
    record.info = info;
    const std::string text = gunzip(
        std::string_view(bytes).substr(static_cast<std::size_t>(info.offset), static_cast<std::size_t>(info.length)));
    const std::size_t head_end = text.find("\r\n\r\n");
    const std::string block = text.substr(head_end + 4, std::stoull(info.field("Content-Length")));
    if (info.field("Content-Type").starts_with("application/http")) {
      const std::size_t http_end = block.find("\r\n\r\n");
      record.http_head = block.substr(0, http_end + 4);
      record.payload = block.substr(http_end + 4);
    } else {
      record.payload = block;
    }
    archive.records.push_back(std::move(record));
  }
  return archive;
}

// Byte i of the big bodies: a pattern that shows where a piece came from.
char pattern_byte(std::size_t i) { return static_cast<char>(i % 251); }

// Goes through one record's payload as it inflates, without holding it: its size, and whether
// every byte follows pattern_byte.
struct PayloadCheck {
  long long size = 0;
  bool follows_pattern = true;
};
PayloadCheck check_payload(const std::string& file, const WarcRecordInfo& info) {
  PayloadCheck check;
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + info.offset));
  z.avail_in = static_cast<uInt>(info.length);
  std::string buffer(1 << 20, '\0');
  std::string head;  // the WARC and HTTP heads, until both have been seen
  int heads_seen = 0;
  long long block_left = std::stoll(info.field("Content-Length"));
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    std::string_view piece(buffer.data(), buffer.size() - z.avail_out);
    while (heads_seen < 2 && !piece.empty()) {
      head += piece.front();
      piece.remove_prefix(1);
      if (head.ends_with("\r\n\r\n")) {
        if (++heads_seen == 2) block_left -= static_cast<long long>(head.size() - head.find("\r\n\r\n") - 4);
      }
    }
    piece = piece.substr(0, static_cast<std::size_t>(std::max(0LL, block_left)));
    for (const char c : piece) {
      if (c != pattern_byte(static_cast<std::size_t>(check.size))) check.follows_pattern = false;
      ++check.size;
    }
    block_left -= static_cast<long long>(piece.size());
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return check;
}

// The peak resident size of process `pid` so far (VmHWM), in KiB; 0 once it is gone.
long peak_kib(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// The records' fields only, for a file whose payloads are too big to hold.
Archive read_archive_fields(const std::filesystem::path& path) {
  Archive archive;
  archive.scan = scan_warc(path);
  for (const auto& info : archive.scan.records) archive.records.push_back(Record{info, "", ""});
  return archive;
}

// The block of one small record.
std::string gunzip_member(const std::string& file, const WarcRecordInfo& info) {
  const std::string text = gunzip(
      std::string_view(file).substr(static_cast<std::size_t>(info.offset), static_cast<std::size_t>(info.length)));
  return text.substr(text.find("\r\n\r\n") + 4, std::stoull(info.field("Content-Length")));
}

PageArchiveSettings archive_settings(const std::filesystem::path& path) {
  PageArchiveSettings settings;
  settings.warc_path = path;
  return settings;
}

BrowserOptions quick_options() {
  BrowserOptions options;
  options.settle_delay_ms = 0;
  options.timeout_ms = 60000;
  return options;
}

// The keys of a JSON object, in order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A site of two origins: the page on 127.0.0.1 (reached through a redirect), with a style sheet, an
// image, a data: image, a script that fetches JSON, posts a form, fetches a gzip-encoded file and a
// blob: URL, and a frame from 127.0.0.2 (another site, so a target of its own where the browser
// isolates sites) that loads an image and JSON of its own. Names other than the addresses can be
// given for the two origins (for a proxy that resolves them).
class RecordedSite {
 public:
  explicit RecordedSite(std::string page_host = "127.0.0.1", std::string frame_host = "127.0.0.2")
      : page_host_(std::move(page_host)), frame_host_(std::move(frame_host)) {
    auto& s = page_.server();
    s.Get("/start", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/page");
    });
    s.Get("/page", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "visit=1; Path=/");
      res.set_content(
          "<!doctype html><html><head><title>Recorded</title><link rel=\"stylesheet\" href=\"/style.css\"></head>"
          "<body><h1>Recorded page</h1><img src=\"/dot.gif\" width=\"20\" height=\"20\">"
          "<img src=\"data:image/gif;base64," +
              base64_of(DOT_GIF) +
              "\" width=\"20\" height=\"20\">"
              "<iframe src=\"" +
              frame_url("/frame") +
              "\" width=\"300\" height=\"80\"></iframe><p id=\"out\">waiting</p><p id=\"posted\"></p>"
              "<script src=\"/app.js\"></script></body></html>",
          "text/html");
    });
    // What the scripts write comes when their fetches end, which busy cores may put after the shot:
    // it is in the page's text, but drawn in no colour and in a box of fixed height, so that the
    // picture never depends on when it came.
    s.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "body { background: #eef; font-family: sans-serif } h1 { color: #036 }"
          " #out, #posted { color: transparent; height: 1.5em; margin: 0; overflow: hidden }",
          "text/css");
    });
    s.Get("/dot.gif", [](const httplib::Request&, httplib::Response& res) { res.set_content(DOT_GIF, "image/gif"); });
    s.Get("/app.js", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "fetch('/data.json').then((r) => r.json()).then((j) => {"
          "  document.getElementById('out').textContent = j.message;"
          "  return fetch('/submit', {method: 'POST', headers: {'Content-Type': "
          "'application/x-www-form-urlencoded'}, body: 'name=skim&value=42'});"
          "}).then((r) => r.text()).then((t) => { document.getElementById('posted').textContent = t; });"
          "fetch('/packed.bin').then((r) => r.arrayBuffer());"
          "fetch(URL.createObjectURL(new Blob(['local']))).then((r) => r.text());"
          "new Worker('/worker.js');"
          "fetch('/upload', {method: 'POST', body: 'u'.repeat(300000)});"
          "fetch('" +
              refused_.url("/refused") + "').catch(() => {});",
          "application/javascript");
    });
    s.Get("/data.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      cookie_on_json_ = req.get_header_value("Cookie");
      res.set_content("{\"message\": \"Fetched by script\"}", "application/json");
    });
    s.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("Uploaded " + std::to_string(req.body.size()), "text/plain");
    });
    s.Post("/submit", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      posted_ = req.body;
      res.set_content("Posted " + req.body, "text/plain");
    });
    s.Get("/worker.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fetch('/worker.json').then((r) => r.text());", "application/javascript");
    });
    s.Get("/worker.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"worker\": true}", "application/json");
    });
    // Sent gzip-encoded by hand; the type keeps the server from encoding it again.
    s.Get("/packed.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(test::gzip_member(packed_bytes()), "application/octet-stream");
    });
    auto& f = frame_.server();
    f.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><body style=\"margin:0\"><p>Frame text</p><img src=\"/frame.gif\" width=\"10\" "
          "height=\"10\"><script>fetch('/frame.json')</script></body></html>",
          "text/html");
    });
    f.Get("/frame.gif", [](const httplib::Request&, httplib::Response& res) { res.set_content(DOT_GIF, "image/gif"); });
    f.Get("/frame.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"frame\": true}", "application/json");
    });
    page_.start("127.0.0.1");
    frame_.start("127.0.0.2");
  }

  static std::string packed_bytes() {
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += "packed line " + std::to_string(i) + "\n";
    return bytes;
  }

  [[nodiscard]] std::string page_url(const std::string& path) const {
    return "http://" + page_host_ + ":" + std::to_string(page_.port()) + path;
  }
  [[nodiscard]] std::string frame_url(const std::string& path) const {
    return "http://" + frame_host_ + ":" + std::to_string(frame_.port()) + path;
  }
  [[nodiscard]] int page_port() const { return page_.port(); }
  [[nodiscard]] std::string refused_url() const { return refused_.url("/refused"); }
  [[nodiscard]] int frame_port() const { return frame_.port(); }
  std::string posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::string cookie_on_json() {
    std::lock_guard lock(mutex_);
    return cookie_on_json_;
  }

 private:
  static std::string base64_of(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
      buffer = (buffer << 8) | static_cast<unsigned char>(c);
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += alphabet[(buffer >> bits) & 0x3F];
      }
    }
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
    while (out.size() % 4 != 0) out += '=';
    return out;
  }

  std::string page_host_;
  std::string frame_host_;
  ClosedPort refused_;
  LocalServer page_;
  LocalServer frame_;
  std::mutex mutex_;
  std::string posted_;
  std::string cookie_on_json_;
};

class NetworkRecorderTest : public ::testing::Test {
 protected:
  void TearDown() override { expect_nothing_left_in(tmp_root.path()); }

  TempDir dir_;
};

TEST_F(NetworkRecorderTest, EveryExchangeHasAResponseAndARequestRecord) {
  RecordedSite site;
  const auto warc = dir_ / "page.warc.gz";
  const auto png = dir_ / "page.png";
  PageResult result;
  {
    PageArchive archive(archive_settings(warc));
    result = capture_fullpage(site.page_url("/start"), png.string(), std::nullopt, quick_options(), nullptr, nullptr,
                              &archive);
  }
  ASSERT_EQ(result.status, PageStatus::success) << result;
  ASSERT_EQ(site.posted(), "name=skim&value=42");
  const Archive a = read_archive(warc);
  ASSERT_TRUE(a.scan.complete()) << a.scan.stopped;

  const std::vector<std::string> exchanged = {
      site.page_url("/start"),       site.page_url("/page"),        site.page_url("/style.css"),
      site.page_url("/dot.gif"),     site.page_url("/app.js"),      site.page_url("/data.json"),
      site.page_url("/submit"),      site.page_url("/packed.bin"),  site.page_url("/worker.js"),
      site.page_url("/worker.json"), site.page_url("/upload"),      site.frame_url("/frame"),
      site.frame_url("/frame.gif"),  site.frame_url("/frame.json"),
  };
  std::map<std::string, const Record*> responses;
  for (const auto& url : exchanged) {
    SCOPED_TRACE(url);
    const auto response = a.of("response", url);
    const auto request = a.of("request", url);
    ASSERT_EQ(response.size(), 1U);
    ASSERT_EQ(request.size(), 1U);
    responses[url] = response[0];
    EXPECT_EQ(response[0]->info.field("Content-Type"), "application/http;msgtype=response");
    EXPECT_EQ(request[0]->info.field("Content-Type"), "application/http;msgtype=request");
    EXPECT_EQ(request[0]->info.field("WARC-Concurrent-To"), response[0]->info.record_id);
    EXPECT_EQ(request[0]->info.date, response[0]->info.date);
    EXPECT_TRUE(response[0]->first_line().starts_with("HTTP/1.1 ")) << response[0]->first_line();
    EXPECT_TRUE(request[0]->first_line().ends_with(" HTTP/1.1")) << request[0]->first_line();
    EXPECT_FALSE(request[0]->header("Host").empty());
    EXPECT_EQ(response[0]->header("Content-Length"), std::to_string(response[0]->payload.size()));
    EXPECT_EQ(response[0]->info.field("WARC-Truncated"), "");
  }
  // Nothing for what went over no network, nor for a request that got no answer.
  EXPECT_TRUE(a.of("request", site.refused_url()).empty());
  EXPECT_TRUE(a.of("response", site.refused_url()).empty());
  for (const auto& r : a.records) {
    EXPECT_FALSE(r.info.target_uri.starts_with("data:")) << r.info.target_uri;
    EXPECT_FALSE(r.info.target_uri.starts_with("blob:")) << r.info.target_uri;
  }

  // The redirect, and the page with the cookie it set, its body decoded as the browser read it.
  EXPECT_EQ(responses[site.page_url("/start")]->first_line(), "HTTP/1.1 302 Found");
  EXPECT_EQ(responses[site.page_url("/start")]->header("Location"), "/page");
  const Record& page = *responses[site.page_url("/page")];
  EXPECT_EQ(page.header("Set-Cookie"), "visit=1; Path=/");
  EXPECT_TRUE(contains(page.payload, "<h1>Recorded page</h1>")) << page.http_head;
  // The request records hold the headers as sent, the cookie among them.
  EXPECT_EQ(site.cookie_on_json(), "visit=1");
  EXPECT_EQ(a.of("request", site.page_url("/data.json"))[0]->header("Cookie"), "visit=1");
  // The script's POST with its body.
  const Record& post = *a.of("request", site.page_url("/submit"))[0];
  EXPECT_EQ(post.first_line(), "POST /submit HTTP/1.1");
  EXPECT_EQ(post.payload, "name=skim&value=42");
  EXPECT_EQ(responses[site.page_url("/submit")]->payload, "Posted name=skim&value=42");
  // A body too big to come with the request's event is asked for.
  EXPECT_EQ(a.of("request", site.page_url("/upload"))[0]->payload, std::string(300000, 'u'));
  EXPECT_EQ(responses[site.page_url("/upload")]->payload, "Uploaded 300000");
  // A body sent gzip-encoded is stored decoded, and says how it came.
  const Record& packed = *responses[site.page_url("/packed.bin")];
  EXPECT_EQ(packed.header("X-Original-Content-Encoding"), "gzip");
  EXPECT_EQ(packed.header("Content-Encoding"), "");
  EXPECT_EQ(packed.payload, RecordedSite::packed_bytes());
  EXPECT_EQ(responses[site.page_url("/dot.gif")]->payload, DOT_GIF);
  EXPECT_EQ(responses[site.frame_url("/frame.gif")]->payload, DOT_GIF);
  EXPECT_TRUE(contains(responses[site.frame_url("/frame")]->payload, "Frame text"));
  EXPECT_EQ(responses[site.page_url("/data.json")]->payload, "{\"message\": \"Fetched by script\"}");
  EXPECT_EQ(responses[site.frame_url("/frame.json")]->payload, "{\"frame\": true}");
  EXPECT_EQ(responses[site.page_url("/worker.json")]->payload, "{\"worker\": true}");

  // Then the screenshot, the text and, last, the provenance.
  const std::string final_url = site.page_url("/page");
  const auto shot = a.of("resource", "urn:screenshot:" + final_url);
  ASSERT_EQ(shot.size(), 1U);
  EXPECT_EQ(shot[0]->info.field("Content-Type"), "image/png");
  EXPECT_EQ(shot[0]->payload, read_text(png));
  const auto text = a.of("resource", "urn:text:" + final_url);
  ASSERT_EQ(text.size(), 1U);
  EXPECT_EQ(text[0]->info.field("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(contains(text[0]->payload, "Recorded page")) << text[0]->payload;
  EXPECT_TRUE(contains(text[0]->payload, "Fetched by script")) << text[0]->payload;
  const Record& last = a.records.back();
  EXPECT_EQ(last.info.type, "metadata");
  EXPECT_EQ(last.info.target_uri, site.page_url("/start"));
  EXPECT_EQ(last.info.field("Content-Type"), "application/json");
  const Json provenance = parse_json(last.payload);
  EXPECT_EQ(provenance["page"], to_json(result));
  EXPECT_EQ(provenance["redirects"],
            Json::parse(R"([{"url": ")" + site.page_url("/start") + R"(", "status": 302, "location": "/page"}])"));
  EXPECT_EQ(provenance["response"]["status"], 200);
  EXPECT_EQ(provenance["text"], text[0]->payload);
  EXPECT_TRUE(provenance["tls"].is_null());

  // Another reader agrees: warcio reads every record, with matching digests.
  ASSERT_NO_FATAL_FAILURE(require_npm_tools());
  const std::vector<Json> read = warcio_records(warc);
  ASSERT_EQ(read.size(), a.records.size());
  for (const auto& r : read) {
    EXPECT_TRUE(r.value("block_ok", false)) << r;
    // null for a record without a payload digest (metadata)
    EXPECT_TRUE(r["payload_ok"].is_null() || r["payload_ok"] == true) << r;
  }
  // The index pairs the POST with its request, keyed by its body as replay keys it.
  bool post_indexed = false;
  for (const auto& line : cdxj_lines(a.scan.records, "page.warc.gz")) {
    post_indexed = post_indexed || (contains(line, "__wb_method=post") && contains(line, "name=skim"));
  }
  EXPECT_TRUE(post_indexed);
}

// Recording changes nothing of what is captured: the same picture, and the proxy is asked for the
// same hosts and nothing else.
TEST_F(NetworkRecorderTest, RecordingChangesNeitherThePictureNorTheTraffic) {
  RecordedSite site("page.skim.test", "frame.skim.test");
  RecordingProxy proxy({.hosts = {{"page.skim.test", "127.0.0.1"}, {"frame.skim.test", "127.0.0.2"}}});
  std::map<bool, std::string> pictures;
  std::map<bool, std::set<std::string>> asked;
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "recording" : "not recording");
    proxy.clear();
    const auto png = dir_ / (recording ? "on.png" : "off.png");
    std::optional<PageArchive> archive;
    if (recording) archive.emplace(archive_settings(dir_ / "page.warc.gz"));
    const PageResult r = capture_fullpage(site.page_url("/start"), png.string(), proxy.url(), quick_options(), nullptr,
                                          nullptr, archive ? &*archive : nullptr);
    ASSERT_EQ(r.status, PageStatus::success) << r;
    pictures[recording] = read_text(png);
    // The calls home the full browser makes of itself (which the capture child's relay refuses)
    // come and go on their own; they are no part of the page.
    for (const auto& target : proxy.targets()) {
      bool background = false;
      for (const auto& host : browser_background_hosts()) background = background || target.starts_with(host + ":");
      if (!background) asked[recording].insert(target);
    }
  }
  EXPECT_FALSE(pictures[false].empty());
  EXPECT_TRUE(pictures[false] == pictures[true]) << "the PNG differs with recording on";
  EXPECT_EQ(asked[false], asked[true]);
  // The page's own hosts: its two origins and the port that refuses.
  const std::string refused = site.refused_url().substr(std::string("http://").size());
  EXPECT_EQ(asked[true], (std::set<std::string>{"page.skim.test:" + std::to_string(site.page_port()),
                                                "frame.skim.test:" + std::to_string(site.frame_port()),
                                                refused.substr(0, refused.find('/'))}));
  // What went through the proxy is in the archive under the names the page used.
  const Archive a = read_archive(dir_ / "page.warc.gz");
  EXPECT_EQ(a.of("response", site.frame_url("/frame.json")).size(), 1U);
}

// The provenance record's keys in their order, the run's facts merged in, and the facts of the
// TLS connection and the server's certificate on an https page.
TEST_F(NetworkRecorderTest, ProvenanceHasItsKeysInOrderAndTheTlsFacts) {
  const std::string key = (dir_ / "key.pem").string();
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
                           " -out " + cert + " -days 2 -subj /CN=skim.test -addext subjectAltName=IP:127.0.0.1," +
                           "DNS:skim.test >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string der = (dir_ / "cert.der").string();
  ASSERT_EQ(std::system(("openssl x509 -in " + cert + " -outform DER -out " + der).c_str()), 0);

  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Secure</title><p>Over TLS</p>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&server] { server.listen_after_bind(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/secure";

  PageArchiveSettings settings = archive_settings(dir_ / "page.warc.gz");
  settings.provenance = Json::object();
  settings.provenance["tor"] = Json{{"enabled", false}};
  settings.provenance["proxy"] = nullptr;
  settings.provenance["isolation"] = "run-1-page-1";
  settings.screenshot = "screenshots/secure.png";
  PageResult result;
  {
    PageArchive archive(settings);
    result = capture_fullpage(url, (dir_ / "secure.png").string(), std::nullopt, quick_options(), nullptr, nullptr,
                              &archive);
  }
  server.stop();
  serving.join();
  ASSERT_EQ(result.status, PageStatus::success) << result;

  const Archive a = read_archive(dir_ / "page.warc.gz");
  ASSERT_FALSE(a.records.empty());
  EXPECT_EQ(a.of("response", url).size(), 1U);
  const Json provenance = parse_json(a.records.back().payload);
  EXPECT_EQ(keys_of(provenance), (std::vector<std::string>{"url_requested", "page", "redirects", "response", "tls",
                                                           "capture_start", "capture_end", "browser", "completeness",
                                                           "skimrook_version", "tor", "proxy", "isolation", "text"}));
  EXPECT_EQ(provenance["url_requested"], url);
  // The page as the run log writes it, naming the screenshot as the run does.
  Json page = to_json(result);
  page["screenshot"] = "screenshots/secure.png";
  EXPECT_EQ(provenance["page"], page);
  EXPECT_EQ(provenance["redirects"], Json::array());
  EXPECT_EQ(provenance["response"]["status"], 200);
  EXPECT_EQ(provenance["tor"], (Json{{"enabled", false}}));
  EXPECT_EQ(provenance["isolation"], "run-1-page-1");
  EXPECT_EQ(provenance["skimrook_version"], SKIMROOK_VERSION);
  EXPECT_TRUE(contains(provenance["text"].get<std::string>(), "Over TLS"));
  const auto stamp = [](const Json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : "";
    return text.size() == 24 && text[10] == 'T' && text[19] == '.' && text.back() == 'Z';
  };
  EXPECT_TRUE(stamp(provenance["capture_start"])) << provenance["capture_start"];
  EXPECT_TRUE(stamp(provenance["capture_end"])) << provenance["capture_end"];
  EXPECT_LE(provenance["capture_start"].get<std::string>(), provenance["capture_end"].get<std::string>());
  EXPECT_TRUE(contains(provenance["browser"].value("product", ""), "Chrome/")) << provenance["browser"];
  EXPECT_FALSE(provenance["browser"].value("version", "").empty()) << provenance["browser"];

  const Json& tls = provenance["tls"];
  ASSERT_TRUE(tls.is_object()) << provenance.dump(2);
  EXPECT_EQ(keys_of(tls), (std::vector<std::string>{"protocol", "cipher", "subject", "issuer", "valid_from", "valid_to",
                                                    "san", "chain"}));
  EXPECT_TRUE(tls["protocol"].get<std::string>().starts_with("TLS 1.")) << tls;
  EXPECT_FALSE(tls["cipher"].get<std::string>().empty()) << tls;
  EXPECT_EQ(tls["subject"], "skim.test");
  EXPECT_EQ(tls["issuer"], "skim.test");
  EXPECT_EQ(tls["san"], (Json{"skim.test", "127.0.0.1"}));
  const std::string from = tls["valid_from"].get<std::string>();
  const std::string to = tls["valid_to"].get<std::string>();
  EXPECT_TRUE(from.size() == 20 && from[10] == 'T' && from.back() == 'Z') << from;
  EXPECT_LT(from, to);
  ASSERT_EQ(tls["chain"].size(), 1U) << tls;
  EXPECT_TRUE(base64_decode(tls["chain"][0].get<std::string>()) == read_text(der));
}

// The capture child records when its request asks, whether it was started for the page or ahead
// of it; the record names the screenshot where the run put it, relative to the run's base folder
// (never where the child wrote it first, nor by a path that reaches outside the base folder).
TEST_F(NetworkRecorderTest, TheChildRecordsFreshOrStartedAhead) {
  CaptureTestServer server;
  server.start();
  const auto shot = dir_ / "shots" / "short.png";
  std::filesystem::create_directories(shot.parent_path());
  StopFlag stop;
  SharedSlot<CaptureChild> active;
  for (const bool started_ahead : {false, true}) {
    SCOPED_TRACE(started_ahead ? "started ahead" : "fresh child");
    SharedSlot<CaptureChild> ahead_slot;
    std::unique_ptr<CaptureAhead> ahead;
    if (started_ahead) ahead = start_capture_ahead(PROGRAM, std::nullopt, quick_options(), ahead_slot);
    CaptureRecording recording;
    recording.warc_path = dir_ / (started_ahead ? "ahead.warc.gz" : "fresh.warc.gz");
    recording.provenance = Json{{"run", "test"}};
    recording.base_dir = dir_.path();
    const auto deliver = [&shot](const std::filesystem::path& png) { std::filesystem::copy_file(png, shot); };
    std::filesystem::remove(shot);
    const PageResult r = capture_with_stop(PROGRAM, server.url("/short"), shot.string(), std::nullopt, quick_options(),
                                           stop, active, deliver, nullptr, std::move(ahead), &recording);
    ASSERT_EQ(r.status, PageStatus::success) << r;
    EXPECT_EQ((std::filesystem::status(recording.warc_path).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const Archive a = read_archive(recording.warc_path);
    EXPECT_TRUE(a.scan.complete()) << a.scan.stopped;
    EXPECT_EQ(a.of("response", server.url("/short")).size(), 1U);
    const auto png = a.of("resource", "urn:screenshot:" + server.url("/short"));
    ASSERT_EQ(png.size(), 1U);
    EXPECT_TRUE(png[0]->payload == read_text(shot));
    const Json provenance = parse_json(a.records.back().payload);
    Json page = to_json(r);
    page["screenshot"] = "shots/short.png";
    EXPECT_EQ(provenance["page"], page);
    EXPECT_EQ(provenance["run"], "test");
    // Only the archive is left beside it: the bodies' files had no names.
    std::set<std::string> left;
    for (const auto& name : entries_of(dir_.path())) left.insert(name);
    std::set<std::string> expected = {"shots", "fresh.warc.gz"};
    if (started_ahead) expected.insert("ahead.warc.gz");
    EXPECT_EQ(left, expected);
  }
  // A file already at the path is never opened: the page fails.
  CaptureRecording taken;
  taken.warc_path = dir_ / "fresh.warc.gz";
  const std::string before = read_text(taken.warc_path);
  try {
    (void)capture_with_stop(PROGRAM, server.url("/short"), (dir_ / "x.png").string(), std::nullopt, quick_options(),
                            stop, active, {}, nullptr, nullptr, &taken);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), "Cannot create the page's archive file")) << e.what();
  }
  EXPECT_TRUE(read_text(taken.warc_path) == before);
  server.stop();
}

// A body larger than its bound is cut at it and says so, and the capture child's memory does not
// grow with it: the body streams through a file, never whole through memory.
TEST_F(NetworkRecorderTest, ABigBodyIsCutAtItsBoundInFlatMemory) {
  constexpr std::size_t kBig = 200U << 20;
  constexpr long long kBound = 160LL << 20;
  LocalServer server;
  // The server waits for a slow reader as long as the test may take: on busy cores the browser can
  // leave the socket unread for longer than the library's 5 s, and the server would then cut the
  // body (the browser says net::ERR_CONTENT_LENGTH_MISMATCH, and the cut fetch leaves no record).
  server.server().set_write_timeout(300, 0);
  server.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page_of_height(300, "Short page"), "text/html");
  });
  // The page reads the big body as it comes and keeps none of it.
  server.server().Get("/big-page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>Big</title><p id=\"n\">reading</p><script>"
        "fetch('/big.bin').then(async (r) => { const reader = r.body.getReader(); let n = 0;"
        "  for (;;) { const {done, value} = await reader.read(); if (done) break; n += value.length; }"
        "  document.getElementById('n').textContent = 'read ' + n; });</script>",
        "text/html");
  });
  server.server().Get("/big.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kBig, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::string piece(std::min<std::size_t>(length, 1 << 20), '\0');
                               for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern_byte(offset + i);
                               return sink.write(piece.data(), piece.size());
                             });
  });
  server.start();
  StopFlag stop;
  SharedSlot<CaptureChild> active;
  // Captures `path` in a capture child, watching the child's peak resident size as it goes (the
  // peak only grows, so its last reading before the child ends is close to the child's peak).
  const auto capture = [&](const std::string& path, const std::filesystem::path& warc, long& peak) {
    CaptureRecording recording;
    recording.warc_path = warc;
    recording.max_response_bytes = kBound;
    auto future = std::async(std::launch::async, [&] {
      return capture_with_stop(PROGRAM, server.url(path), (dir_ / "page.png").string(), std::nullopt, quick_options(),
                               stop, active, {}, nullptr, nullptr, &recording);
    });
    while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (const auto child = active.get(); child && child->pid() > 0) peak = std::max(peak, peak_kib(child->pid()));
    }
    return future.get();
  };
  long small_peak = 0;
  long big_peak = 0;
  const PageResult small = capture("/short", dir_ / "short.warc.gz", small_peak);
  ASSERT_EQ(small.status, PageStatus::success) << small;
  const PageResult big = capture("/big-page", dir_ / "big.warc.gz", big_peak);
  ASSERT_EQ(big.status, PageStatus::success) << big;
  std::printf("capture child's peak resident size: %ld KiB for a small page, %ld KiB for the %zu MiB body\n",
              small_peak, big_peak, kBig >> 20);
  EXPECT_GT(small_peak, 0);
  EXPECT_LT(big_peak - small_peak, 64L << 10) << "memory grew with the body";

  const std::string file = read_text(dir_ / "big.warc.gz");
  const Archive a = read_archive_fields(dir_ / "big.warc.gz");
  const auto response = a.of("response", server.url("/big.bin"));
  ASSERT_EQ(response.size(), 1U);
  EXPECT_EQ(response[0]->info.field("WARC-Truncated"), "length");
  const PayloadCheck check = check_payload(file, response[0]->info);
  EXPECT_EQ(check.size, kBound);
  EXPECT_TRUE(check.follows_pattern);
  EXPECT_EQ(a.of("request", server.url("/big.bin")).size(), 1U);
  const Json provenance = parse_json(gunzip_member(file, a.records.back().info));
  EXPECT_TRUE(contains(provenance.value("text", ""), "read " + std::to_string(kBig))) << provenance.value("text", "");
  server.stop();
}

// A child killed while a body still streams leaves a file of whole records: what it had finished.
TEST_F(NetworkRecorderTest, AChildKilledMidPageLeavesItsWholeRecords) {
  std::atomic<long long> slow_sent{0};
  std::atomic<bool> released{false};
  LocalServer server;
  server.server().Get("/slow-page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>Slow</title><img src=\"/dot.gif\"><script>"
        "fetch('/slow.bin').then(async (r) => { const reader = r.body.getReader();"
        "  for (;;) { const {done} = await reader.read(); if (done) break; } });</script>",
        "text/html");
  });
  server.server().Get("/dot.gif",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content(DOT_GIF, "image/gif"); });
  server.server().Get("/slow.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      if (released) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::string piece(64 * 1024, 's');
      slow_sent += static_cast<long long>(piece.size());
      return sink.write(piece.data(), piece.size());
    });
  });
  server.start();
  StopFlag stop;
  SharedSlot<CaptureChild> active;
  CaptureRecording recording;
  recording.warc_path = dir_ / "killed.warc.gz";
  auto future = std::async(std::launch::async, [&] {
    return capture_with_stop(PROGRAM, server.url("/slow-page"), (dir_ / "page.png").string(), std::nullopt,
                             quick_options(), stop, active, {}, nullptr, nullptr, &recording);
  });
  // Killed once the page and its image are in the file and the slow body has been streaming a while.
  const bool streaming = wait_until(
      [&] {
        if (slow_sent < (2LL << 20) || !std::filesystem::exists(recording.warc_path)) return false;
        return scan_warc(recording.warc_path).records.size() >= 4;
      },
      std::chrono::seconds(60));
  const auto child = active.get();
  ASSERT_TRUE(streaming);
  ASSERT_NE(child, nullptr);
  child->kill();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  try {
    (void)future.get();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Screenshot process exited with code -9.");
  }
  released = true;
  server.stop();

  const Archive a = read_archive(recording.warc_path);
  EXPECT_EQ(a.scan.whole_end, a.scan.file_size) << a.scan.stopped;
  ASSERT_GE(a.records.size(), 4U);
  EXPECT_EQ(a.of("response", server.url("/slow-page")).size(), 1U);
  EXPECT_EQ(a.of("request", server.url("/slow-page")).size(), 1U);
  EXPECT_EQ(a.of("response", server.url("/dot.gif")).size(), 1U);
  EXPECT_TRUE(a.of("response", server.url("/slow.bin")).empty());
  for (const auto& r : a.records) EXPECT_NE(r.info.type, "metadata");
  // The body that was streaming had a file without a name: nothing of it is left.
  EXPECT_EQ(entries_of(dir_.path()), std::vector<std::string>{"killed.warc.gz"});
}

// A document the headless shell can only download is captured again in the full browser: that try
// is recorded too, and the page's records close once.
TEST_F(NetworkRecorderTest, ADocumentCapturedAgainInTheFullBrowserIsRecorded) {
  LocalServer server;
  server.server().Get("/doc.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("%PDF-1.4 fixture", "application/pdf");
  });
  server.start();
  const auto warc = dir_ / "pdf.warc.gz";
  PageResult result;
  {
    PageArchive archive(archive_settings(warc));
    result = capture_fullpage(server.url("/doc.pdf"), (dir_ / "doc.png").string(), std::nullopt, quick_options(),
                              nullptr, nullptr, &archive);
  }
  server.stop();
  ASSERT_EQ(result.status, PageStatus::success) << result;
  const Archive a = read_archive(warc);
  // The document's own bytes, not the page the browser shows its viewer in: the shell's try was
  // refused as a download, the full browser's answer holds the PDF.
  const auto responses = a.of("response", server.url("/doc.pdf"));
  ASSERT_EQ(responses.size(), 1U);
  EXPECT_EQ(responses[0]->payload, "%PDF-1.4 fixture");
  EXPECT_EQ(responses[0]->header("Content-Type"), "application/pdf");
  EXPECT_TRUE(responses[0]->info.field("WARC-Truncated").empty());
  EXPECT_EQ(a.of("request", server.url("/doc.pdf")).size(), 1U);
  int provenance = 0;
  for (const auto& r : a.records) provenance += r.info.type == "metadata" ? 1 : 0;
  EXPECT_EQ(provenance, 1);
  EXPECT_EQ(a.records.back().info.type, "metadata");
  EXPECT_EQ(parse_json(a.records.back().payload)["response"]["status"], 200);
}

}  // namespace
}  // namespace skimrook
