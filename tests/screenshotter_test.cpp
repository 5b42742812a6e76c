// Full-page capture against the real Chromium and a fixture server on loopback.

#include "screenshotter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <set>

#include "browser_process.h"
#include "capture_test_support.h"
#include "record_printing.h"

namespace skimrook {
namespace {

using namespace skimrook::test;

PrivateTmpRoot tmp_root;
// Every browser of these tests sees the fonts of a bare machine, whatever this one has.
const PinnedFonts bare_machine_fonts;

const char* const RED_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"300\">"
    "<rect width=\"300\" height=\"300\" fill=\"#ff0000\"/></svg>";

// The error text of a result, empty when it has none.
std::string error_of(const PageResult& r) { return r.error.value_or(""); }
// Colours of the 1000 px bands of the app-shell page, top to bottom.
const std::vector<std::string> kBandColours = {"#ff0000", "#00ff00", "#0000ff", "#ffff00", "#ff00ff", "#00ffff"};

std::array<int, 3> rgb_of(const std::string& hex) {
  return {std::stoi(hex.substr(1, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
          std::stoi(hex.substr(5, 2), nullptr, 16)};
}

class ScreenshotterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/tall", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_of_height(5000, "Tall page"), "text/html");
    });
    // The image sits far below the first screen and loads only once scrolling brings it near.
    s.Get("/lazy", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><title>Lazy</title><style>body{margin:0}</style></head><body>"
          "<div style=\"height:6000px\"></div>"
          "<img loading=\"lazy\" src=\"/red.svg\" width=\"300\" height=\"300\" style=\"display:block\">"
          "<div style=\"height:700px\"></div></body></html>",
          "text/html");
    });
    s.Get("/red.svg", [this](const httplib::Request&, httplib::Response& res) {
      lazy_image_requested_ = true;
      res.set_content(RED_SVG, "image/svg+xml");
    });
    // A 404 with an HTML body, whose scripts also open dialogs that would block the page.
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(
          "<!doctype html><html><head><title>Not found here</title></head><body><p>missing</p>"
          "<script>alert('hello'); confirm('sure?'); prompt('name?');</script></body></html>",
          "text/html");
    });
    // Scripts that never end: before the load (in the parser), during the scroll, after it (on the
    // resize to the page's height), and one that a timer keeps starting again.
    const std::string tall = "<div style=\"height:3000px;background:#00ff00\"></div>";
    s.Get("/loop-before", [tall](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>before</title><body style=\"margin:0\">" + tall + "<script>for(;;){}</script></body>",
          "text/html");
    });
    s.Get("/loop-during", [tall](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>during</title><body style=\"margin:0\">" + tall +
                          "<script>addEventListener('scroll', () => { for(;;){} }, {once: true})</script></body>",
                      "text/html");
    });
    s.Get("/loop-after", [tall](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>after</title><body style=\"margin:0\">" + tall +
                          "<script>addEventListener('resize', () => { for(;;){} }, {once: true})</script></body>",
                      "text/html");
    });
    s.Get("/loop-restarts", [tall](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>restarts</title><body style=\"margin:0\">" + tall +
                          "<script>function spin() { setTimeout(spin, 0); for(;;){} }"
                          "addEventListener('load', () => setTimeout(spin, 50))</script></body>",
                      "text/html");
    });
    // The browser gets an error status with an empty body.
    s.Get("/empty-404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // A document the full browser shows with a viewer of its own, and a file that any browser
    // takes for a download.
    s.Get("/doc.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("%PDF-1.4 fixture", "application/pdf");
    });
    s.Get("/attachment", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"data.bin\"");
      res.set_content("0123456789", "application/octet-stream");
    });
    // 200,000 px of bands 1000 px high, green and blue in turn.
    s.Get("/giant", [](const httplib::Request&, httplib::Response& res) {
      std::string html = "<!doctype html><title>giant</title><body style=\"margin:0\">";
      for (int band = 0; band < 200; ++band) {
        html += std::string("<div style=\"height:1000px;background:") + (band % 2 == 0 ? "#00ff00" : "#0000ff") +
                "\"></div>";
      }
      res.set_content(html + "</body>", "text/html");
    });
    // Loads at once, then keeps the network busy for good: "load" comes, network idle never does.
    s.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><title>Busy</title></head><body><p>busy</p><script>"
          "setInterval(() => fetch('/tick?' + Math.random()), 100);</script></body></html>",
          "text/html");
    });
    s.Get("/tick", [](const httplib::Request&, httplib::Response& res) { res.set_content("t", "text/plain"); });
    // The document arrives in part and the rest never comes: committed, but never parsed to its end.
    s.Get("/stalled", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/html", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          const std::string head = "<!doctype html><html><head><title>Stalled</title></head><body><p>partial";
          return sink.write(head.data(), head.size());
        }
        server_.wait_for_release();
        sink.done();
        return true;
      });
    });
    // An app shell: the document stays at the viewport's height and the content scrolls inside
    // one element. Its last band is painted only once that element has been scrolled to its end,
    // like content that loads on scrolling.
    s.Get("/app-shell", [](const httplib::Request&, httplib::Response& res) {
      std::string bands;
      for (std::size_t i = 0; i < kBandColours.size(); ++i) {
        const bool last = i + 1 == kBandColours.size();
        bands += "<div class=\"band\"" + std::string(last ? " id=\"last\"" : "") +
                 " style=\"background:" + (last ? std::string("#ffffff") : kBandColours[i]) + "\"></div>";
      }
      res.set_content(
          "<!doctype html><html><head><title>App shell</title><style>html,body{height:100%;margin:0;"
          "overflow:hidden}#bar{height:100px;background:#000}#main{height:calc(100% - 100px);overflow-y:auto}"
          ".band{height:1000px}</style></head><body><div id=\"bar\"></div><div id=\"main\">" +
              bands +
              "</div><script>const main = document.getElementById('main');"
              "main.addEventListener('scroll', () => {"
              "  if (main.scrollTop + main.clientHeight >= main.scrollHeight - 2)"
              "    document.getElementById('last').style.background = '" +
              kBandColours.back() + "';});</script></body></html>",
          "text/html");
    });
    // A document that scrolls and also holds a large scrolling panel: the document is the page.
    s.Get("/document-with-panel", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><title>Panel</title><style>body{margin:0}</style></head><body>"
          "<div style=\"height:800px;overflow-y:auto\"><div style=\"height:5000px;background:#00ff00\"></div></div>"
          "<div style=\"height:2200px;background:#ff0000\"></div></body></html>",
          "text/html");
    });
    server_.start();
  }

  void TearDown() override {
    server_.stop();
    // Every capture tidies up after itself: no browser left, no profile left.
    expect_nothing_left_in(tmp_root.path());
  }

  // A browser section of the configuration without the settle pause.
  static Json quick_settings() {
    Json cfg = Json::object();
    cfg["settle_delay_ms"] = 0;
    cfg["timeout_ms"] = 20000;
    return cfg;
  }

  CaptureTestServer server_;
  TempDir dir_;
  std::atomic<bool> lazy_image_requested_{false};
};

TEST_F(ScreenshotterTest, ShortPageIsShotAtMinHeightWithSettingsConverted) {
  Json cfg = quick_settings();
  cfg["viewport_width"] = " 1024 ";  // a text that spells a whole number
  cfg["min_height"] = 900.9;         // a real, cut toward zero
  cfg["settle_delay_ms"] = 100;
  cfg["headless"] = "false";  // a non-empty text is true
  const auto out = dir_ / "nested/deeper/short.png";
  const PageResult r = capture_fullpage(server_.url("/short"), out.string(), std::nullopt, parse_browser_options(cfg));

  ASSERT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.url_requested, server_.url("/short"));
  EXPECT_EQ(r.url_final, server_.url("/short"));
  EXPECT_EQ(r.title, "Short page");
  EXPECT_EQ(r.page_height, 900);
  EXPECT_EQ(r.screenshot, out.string());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_GE(r.elapsed_ms.value_or(-1), 0);
  std::vector<std::string> keys;
  const Json json = to_json(r);
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url_requested", "url_final", "title", "page_height", "screenshot",
                                            "status", "elapsed_ms", "error"}));
  const PngSize size = png_size(out);
  EXPECT_EQ(size.width, 1024U);
  EXPECT_EQ(size.height, 900U);
  EXPECT_EQ(pixel_at(out, 10, 150), (std::array<int, 3>{255, 0, 0}));  // the page's red band
  EXPECT_EQ(pixel_at(out, 10, 600), (std::array<int, 3>{255, 255, 255}));
}

TEST_F(ScreenshotterTest, PageTallerThanMaxHeightIsClampedButShotWhole) {
  Json cfg = quick_settings();
  cfg["max_height"] = 2000;
  cfg["scroll_step_px"] = 2500;
  const auto out = dir_ / "tall.png";
  const PageResult r = capture_fullpage(server_.url("/tall"), out.string(), std::nullopt, parse_browser_options(cfg));

  ASSERT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.page_height, 2000);
  const PngSize size = png_size(out);
  EXPECT_EQ(size.width, 1440U);
  EXPECT_EQ(size.height, 5000U);
  // The bottom of the image is drawn, not left blank.
  EXPECT_EQ(pixel_at(out, 700, 4950), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel_at(out, 700, 2500), (std::array<int, 3>{255, 255, 255}));
}

TEST_F(ScreenshotterTest, LazyImagesLoadWhileScrolling) {
  Json cfg = quick_settings();
  cfg["scroll_delay_ms"] = 50;
  const auto out = dir_ / "lazy.png";
  const PageResult r = capture_fullpage(server_.url("/lazy"), out.string(), std::nullopt, parse_browser_options(cfg));

  ASSERT_EQ(r.status, PageStatus::success) << r;
  EXPECT_TRUE(lazy_image_requested_.load());
  EXPECT_EQ(png_size(out).height, 7000U);
  EXPECT_EQ(pixel_at(out, 150, 6150), (std::array<int, 3>{255, 0, 0}));
}

// The element that scrolls in place of the document is scrolled to its end and shown whole: every
// band of colour appears in the image at its place below the 100 px bar.
TEST_F(ScreenshotterTest, AppShellPageIsCapturedThroughItsScrollingElement) {
  Json cfg = quick_settings();
  cfg["scroll_delay_ms"] = 20;
  const auto out = dir_ / "app-shell.png";
  const PageResult r =
      capture_fullpage(server_.url("/app-shell"), out.string(), std::nullopt, parse_browser_options(cfg));

  ASSERT_EQ(r.status, PageStatus::success) << r;
  const unsigned full = 100 + 1000 * static_cast<unsigned>(kBandColours.size());
  EXPECT_EQ(r.page_height, full);
  const PngSize size = png_size(out);
  EXPECT_EQ(size.width, 1440U);
  EXPECT_EQ(size.height, full);
  EXPECT_EQ(pixel_at(out, 700, 50), (std::array<int, 3>{0, 0, 0}));
  for (std::size_t i = 0; i < kBandColours.size(); ++i) {
    const unsigned top = 100 + 1000 * static_cast<unsigned>(i);
    for (unsigned y : {top + 5, top + 500, top + 995}) {
      EXPECT_EQ(pixel_at(out, 700, y), rgb_of(kBandColours[i])) << "band " << i << " at y " << y;
    }
  }

  // The usual clamp applies to the recorded height and the viewport.
  cfg["max_height"] = 3000;
  const PageResult clamped =
      capture_fullpage(server_.url("/app-shell"), out.string(), std::nullopt, parse_browser_options(cfg));
  ASSERT_EQ(clamped.status, PageStatus::success) << clamped;
  EXPECT_EQ(clamped.page_height, 3000);
}

// A document that scrolls stays the page even when it holds a large scrolling panel.
TEST_F(ScreenshotterTest, ScrollingDocumentWithAScrollingPanelIsCapturedAsBefore) {
  const auto out = dir_ / "panel.png";
  const PageResult r = capture_fullpage(server_.url("/document-with-panel"), out.string(), std::nullopt,
                                        parse_browser_options(quick_settings()));
  ASSERT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.page_height, 3000);
  EXPECT_EQ(png_size(out).height, 3000U);
  EXPECT_EQ(pixel_at(out, 700, 400), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(pixel_at(out, 700, 2900), (std::array<int, 3>{255, 0, 0}));
}

TEST_F(ScreenshotterTest, NotFoundHtmlPageWithDialogsIsASuccess) {
  const auto out = dir_ / "missing.png";
  const PageResult r =
      capture_fullpage(server_.url("/missing"), out.string(), std::nullopt, parse_browser_options(quick_settings()));

  ASSERT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.title, "Not found here");
  EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(ScreenshotterTest, EndlessScriptsAreStoppedAndThePageIsCaptured) {
  Json cfg = quick_settings();
  cfg["timeout_ms"] = 5000;
  for (const std::string path : {"/loop-before", "/loop-during", "/loop-after", "/loop-restarts"}) {
    SCOPED_TRACE(path);
    const auto out = dir_ / (path.substr(1) + ".png");
    CaptureNotes notes;
    const auto start = std::chrono::steady_clock::now();
    const PageResult r =
        capture_fullpage(server_.url(path), out.string(), std::nullopt, parse_browser_options(cfg), nullptr, &notes);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(180)) << "hang guard";
    std::cout << path << ": elapsed_ms " << to_json(r)["elapsed_ms"] << std::endl;
    ASSERT_EQ(r.status, PageStatus::success) << r;
    EXPECT_EQ(r.url_final, server_.url(path));
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0], "Scripts of " + server_.url(path) +
                            " were stopped because they held the page; the screenshot shows what was painted.");
    EXPECT_EQ(png_size(out).width, 1440U);
    EXPECT_EQ(pixel_at(out, 700, 100), (std::array<int, 3>{0, 255, 0})) << "the page is painted";
  }
}

TEST_F(ScreenshotterTest, ErrorStatusWithoutBodyCapturesWhatTheBrowserShowsAndNotesTheError) {
  const auto out = dir_ / "empty-404.png";
  CaptureNotes notes;
  const PageResult r = capture_fullpage(server_.url("/empty-404"), out.string(), std::nullopt,
                                        parse_browser_options(quick_settings()), nullptr, &notes);
  ASSERT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.url_final, server_.url("/empty-404"));
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(notes, (CaptureNotes{test::empty_404_note(server_.url("/empty-404")),
                                 test::failed_page_note(server_.url("/empty-404"), 404)}));
  // The headless shell has no error pages of its own: it shows the empty answer.
  if (is_headless_shell(find_chromium())) {
    EXPECT_EQ(png_pixel(out, 10, 10), (std::array<int, 3>{255, 255, 255}));
  }
}

// The headless shell takes a PDF for a download; the page is then captured in the full browser, as
// it always was. A file that every browser downloads stays a page error (downloads are refused),
// and leaves no file behind.
TEST_F(ScreenshotterTest, DocumentsTheShellCannotShowAreCapturedByTheFullBrowser) {
  const BrowserOptions options = parse_browser_options(quick_settings());
  const auto pdf = dir_ / "doc.png";
  const PageResult shown = capture_fullpage(server_.url("/doc.pdf"), pdf.string(), std::nullopt, options);
  EXPECT_EQ(shown.status, PageStatus::success) << shown;
  EXPECT_EQ(shown.url_final, server_.url("/doc.pdf"));
  EXPECT_GT(png_size(pdf).width, 0U);

  const auto attachment = dir_ / "attachment.png";
  const PageResult refused = capture_fullpage(server_.url("/attachment"), attachment.string(), std::nullopt, options);
  EXPECT_EQ(refused.status, PageStatus::error) << refused;
  EXPECT_EQ(refused.error, "net::ERR_ABORTED at " + server_.url("/attachment"));
  EXPECT_EQ(test::files_under(dir_.path()), std::vector<std::filesystem::path>{pdf});
}

TEST_F(ScreenshotterTest, GiantPageIsCutAtTheLargestCaptureWhichIsComplete) {
  Json cfg = quick_settings();
  cfg["scroll_step_px"] = 50000;
  cfg["timeout_ms"] = 60000;
  const auto out = dir_ / "giant.png";
  CaptureNotes notes;
  const PageResult r =
      capture_fullpage(server_.url("/giant"), out.string(), std::nullopt, parse_browser_options(cfg), nullptr, &notes);
  ASSERT_EQ(r.status, PageStatus::success) << r;
  const long long cut_height = kMaxCapturePixels / 1440;
  const PngSize size = png_size(out);
  EXPECT_EQ(size.width, 1440U);
  EXPECT_EQ(size.height, static_cast<unsigned>(cut_height));
  EXPECT_EQ(notes, (CaptureNotes{"Screenshot of " + server_.url("/giant") + " cut to its top 1440 x " +
                                 std::to_string(cut_height) +
                                 " px: the page measures 1440 x 200000 px, more than the 144000000 device pixels "
                                 "a capture may hold."}));
  // The bands down to the last row of the largest capture are drawn, not left blank.
  EXPECT_EQ(png_pixel(out, 700, 500), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(png_pixel(out, 700, 50500), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(png_pixel(out, 700, 98500), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(png_pixel(out, 700, 99500), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(png_pixel(out, 700, static_cast<unsigned>(cut_height - 1)), (std::array<int, 3>{0, 0, 255}));
}

TEST_F(ScreenshotterTest, FailuresLeaveTheCapturedFieldsNull) {
  const ClosedPort closed;
  const int closed_port = closed.port();
  struct Case {
    std::string name;
    std::string url;
    Json settings;
    std::optional<std::string> proxy;
    std::string error_part;
  };
  Json short_timeout = quick_settings();
  short_timeout["timeout_ms"] = 1500;
  Json bad_timeout = quick_settings();
  bad_timeout["timeout_ms"] = "soon";
  Json bad_wait = quick_settings();
  bad_wait["wait_until"] = "whenever";
  const std::vector<Case> cases = {
      {"never finishes", server_.url("/never"), short_timeout, std::nullopt, "timed out after 1500 ms"},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", quick_settings(), std::nullopt,
       "net::ERR_CONNECTION_REFUSED"},
      {"proxy down", server_.url("/short"), quick_settings(), "socks5://127.0.0.1:" + std::to_string(closed_port),
       "net::ERR_PROXY_CONNECTION_FAILED"},
      {"bad timeout text", server_.url("/short"), bad_timeout, std::nullopt, "timeout_ms"},
      {"unknown wait_until", server_.url("/short"), bad_wait, std::nullopt, "wait_until"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir_ / (c.name + ".png");
    const PageResult r = capture_fullpage(c.url, out.string(), c.proxy, parse_browser_options(c.settings));
    EXPECT_EQ(r.status, PageStatus::error);
    EXPECT_TRUE(contains(error_of(r), c.error_part)) << r;
    EXPECT_FALSE(r.url_final.has_value());
    EXPECT_FALSE(r.title.has_value());
    EXPECT_FALSE(r.page_height.has_value());
    EXPECT_TRUE(r.elapsed_ms.has_value());
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(ScreenshotterTest, ProxiedPageArrivesFromTheProxy) {
  // Outgoing connections of this SOCKS server come from 127.0.0.2; Chromium's own come from 127.0.0.1.
  Microsocks socks("127.0.0.1", "127.0.0.2");
  const auto out = dir_ / "proxied.png";
  const PageResult r =
      capture_fullpage(server_.url("/short"), out.string(), socks.url(), parse_browser_options(quick_settings()));

  ASSERT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(server_.clients("/short"), (std::set<std::string>{"127.0.0.2"}));
}

// Each wait_until waits for its own moment, told apart by pages that reach one moment and never
// the next. A wait for a moment that never comes ends in the time-out, so those cases get a short
// one; the others a long one, so that only a wrong wait could make them fail.
TEST_F(ScreenshotterTest, WaitUntilWaitsForItsOwnMoment) {
  struct Case {
    std::string wait_until;
    std::string path;
    bool reached;
  };
  const std::vector<Case> cases = {
      {"load", "/never", false},    {"domcontentloaded", "/never", true}, {"domcontentloaded", "/stalled", false},
      {"commit", "/stalled", true}, {"networkidle", "/busy", false},      {"load", "/busy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait_until + " " + c.path);
    Json cfg = quick_settings();
    cfg["wait_until"] = c.wait_until;
    cfg["timeout_ms"] = c.reached ? 60000 : 3000;
    const auto out = dir_ / (c.wait_until + ".png");
    const PageResult r = capture_fullpage(server_.url(c.path), out.string(), std::nullopt, parse_browser_options(cfg));
    if (c.reached) {
      EXPECT_EQ(r.status, PageStatus::success) << r;
      EXPECT_TRUE(std::filesystem::exists(out));
    } else {
      EXPECT_EQ(r.status, PageStatus::error) << r;
      EXPECT_TRUE(contains(error_of(r), "timed out after 3000 ms")) << r;
    }
  }
}

TEST_F(ScreenshotterTest, ScaleFactorTwoDoublesThePng) {
  Json cfg = quick_settings();
  cfg["viewport_width"] = 800;
  cfg["min_height"] = 600;
  cfg["device_scale_factor"] = 2;
  const auto out = dir_ / "scaled.png";
  const PageResult r = capture_fullpage(server_.url("/short"), out.string(), std::nullopt, parse_browser_options(cfg));
  ASSERT_EQ(r.status, PageStatus::success) << r;
  EXPECT_EQ(r.page_height, 600);  // CSS pixels, as without scaling
  const PngSize size = png_size(out);
  EXPECT_EQ(size.width, 1600U);
  EXPECT_EQ(size.height, 1200U);
  // The red band of the page's last 200 CSS px covers the rows 200..499 of the 300 px page.
  EXPECT_EQ(pixel_at(out, 20, 2 * 250), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel_at(out, 20, 2 * 550), (std::array<int, 3>{255, 255, 255}));
}

TEST_F(ScreenshotterTest, PngThatCannotBeWrittenIsAPageError) {
  write_text(dir_ / "plain-file", "x");
  std::filesystem::create_directories(dir_ / "a-folder.png");
  for (const auto& out : {dir_ / "plain-file" / "page.png", dir_ / "a-folder.png"}) {
    SCOPED_TRACE(out);
    const PageResult r =
        capture_fullpage(server_.url("/short"), out.string(), std::nullopt, parse_browser_options(quick_settings()));
    EXPECT_EQ(r.status, PageStatus::error) << r;
    EXPECT_FALSE(error_of(r).empty()) << r;
  }
  EXPECT_EQ(read_text(dir_ / "plain-file"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a-folder.png"));
}

// The browser is killed while the page loads: the capture ends with a page error, and tidies up.
TEST_F(ScreenshotterTest, BrowserDyingMidCaptureIsAPageError) {
  Json cfg = quick_settings();
  cfg["timeout_ms"] = 120000;  // only the browser's death can end this capture early
  auto capture = std::async(std::launch::async, [&] {
    return capture_fullpage(server_.url("/never"), (dir_ / "dies.png").string(), std::nullopt,
                            parse_browser_options(cfg));
  });
  ASSERT_TRUE(server_.wait_for_hang_request(std::chrono::seconds(60)))
      << "hang guard: the browser never asked for the image";
  // The browser's main process: the one of this test's profile that this process started. Its
  // helpers are its own children, and so are its forks that have not yet become a helper (those
  // still show the browser's command line).
  int killed = 0;
  for (const int pid : processes_mentioning(tmp_root.path().string())) {
    const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("--type=") == std::string::npos && parent_of(pid) == ::getpid() && ::kill(pid, SIGKILL) == 0) {
      ++killed;
    }
  }
  EXPECT_EQ(killed, 1);
  ASSERT_EQ(capture.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "hang guard: the capture went on after its browser died";
  const PageResult r = capture.get();
  EXPECT_EQ(r.status, PageStatus::error) << r;
  EXPECT_TRUE(contains(error_of(r), "closed")) << r;
  EXPECT_FALSE(r.title.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dies.png"));
}

// A self-signed certificate: accepted with ignore_https_errors on (the default), refused with it off.
TEST_F(ScreenshotterTest, HttpsErrorsIgnoredOnlyWhenAsked) {
  const std::string key = (dir_ / "key.pem").string();
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
                           " -out " + cert + " -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  Process tls({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"});
  const std::string url = "https://127.0.0.1:" + std::to_string(wait_for_listening_port(tls.pid())) + "/";
  struct Case {
    Json ignore;  // null: the setting left out
    std::string status;
  };
  for (const Case& c : std::vector<Case>{{nullptr, "success"}, {true, "success"}, {false, "error"}}) {
    SCOPED_TRACE(c.ignore.dump());
    Json cfg = quick_settings();
    if (!c.ignore.is_null()) cfg["ignore_https_errors"] = c.ignore;
    const auto out = dir_ / ("tls-" + c.ignore.dump() + ".png");
    const PageResult r = capture_fullpage(url, out.string(), std::nullopt, parse_browser_options(cfg));
    EXPECT_EQ(status_text(r.status), c.status) << r;
    if (c.status == "error") {
      EXPECT_TRUE(contains(error_of(r), "net::ERR_CERT_")) << r;
      EXPECT_FALSE(std::filesystem::exists(out));
    } else {
      EXPECT_EQ(r.url_final, url);
      EXPECT_TRUE(std::filesystem::exists(out));
    }
  }
}

TEST_F(ScreenshotterTest, LaunchAndContextFailuresFailTheWholeCapture) {
  struct Case {
    std::string name;
    Json settings;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"scale not a number", {{"device_scale_factor", "big"}}, "device_scale_factor"},
      {"width not whole", {{"viewport_width", "12px"}}, "viewport_width"},
      {"min height null", {{"min_height", nullptr}}, "min_height"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)capture_fullpage(server_.url("/short"), (dir_ / "x.png").string(), std::nullopt,
                             parse_browser_options(c.settings));
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(contains(e.what(), c.error_part)) << e.what();
    }
  }

  setenv("SKIMROOK_CHROMIUM", "/nonexistent/chromium", 1);
  try {
    (void)capture_fullpage(server_.url("/short"), (dir_ / "x.png").string(), std::nullopt,
                           parse_browser_options(quick_settings()));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Chromium not found at /nonexistent/chromium.");
  }
  unsetenv("SKIMROOK_CHROMIUM");
}

}  // namespace
}  // namespace skimrook
