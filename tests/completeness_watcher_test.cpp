// The completeness watcher fed recorded event sequences, with no browser; the verdict's reasons,
// its note and its record form; and real captures of pages that lose parts on the way.

#include "completeness_watcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive_test_support.h"
#include "capture_test_support.h"
#include "incomplete_site.h"
#include "network_recorder.h"
#include "page_completeness.h"
#include "record_printing.h"
#include "screenshotter.h"

namespace skimrook {
namespace {

constexpr const char* kMainFrame = "MAIN";
constexpr const char* kPage = "PAGE";    // the page's session
constexpr const char* kFrame = "OOPIF";  // a frame's session attached to it

// One event as the watcher is fed it.
struct Fed {
  std::string session;
  std::string method;
  CdpJson params;
};

// A request of `type` for `url` from the main frame.
Fed sent(const std::string& id, const std::string& url, const std::string& type, const std::string& session = kPage,
         const std::string& frame = kMainFrame) {
  return {session,
          "Network.requestWillBeSent",
          {{"requestId", id}, {"loaderId", "L1"}, {"frameId", frame}, {"type", type}, {"request", {{"url", url}}}}};
}
Fed redirected(const std::string& id, const std::string& to, int status) {
  return {kPage,
          "Network.requestWillBeSent",
          {{"requestId", id},
           {"type", "Image"},
           {"request", {{"url", to}}},
           {"redirectResponse", {{"status", status}, {"url", "http://a/old.png"}}}}};
}
Fed answered(const std::string& id, int status, const std::string& type = "Image", const std::string& session = kPage,
             const std::string& frame = kMainFrame) {
  return {session,
          "Network.responseReceived",
          {{"requestId", id},
           {"type", type},
           {"frameId", frame},
           {"response", {{"status", status}, {"url", "http://a/?" + id}}}}};
}
Fed finished(const std::string& id, const std::string& session = kPage) {
  return {session, "Network.loadingFinished", {{"requestId", id}}};
}
Fed failed(const std::string& id, const std::string& error, bool canceled = false) {
  return {kPage, "Network.loadingFailed", {{"requestId", id}, {"errorText", error}, {"canceled", canceled}}};
}
Fed lifecycle(const std::string& name, const std::string& loader = "L1", const std::string& frame = kMainFrame) {
  return {kPage, "Page.lifecycleEvent", {{"frameId", frame}, {"loaderId", loader}, {"name", name}}};
}
Fed navigated(const std::string& loader) {
  return {kPage, "Page.frameNavigated", {{"frame", {{"id", kMainFrame}, {"loaderId", loader}}}}};
}
Fed detached(const std::string& session) { return {kPage, "Target.detachedFromTarget", {{"sessionId", session}}}; }

// The main document, asked for, answered 200, finished and loaded.
std::vector<Fed> loaded_document() {
  return {sent("L1", "http://a/", "Document"), answered("L1", 200, "Document"), lifecycle("init"), finished("L1"),
          lifecycle("load")};
}

std::vector<Fed> with(std::vector<Fed> events, const std::vector<Fed>& more) {
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

PageCompleteness feed(const std::vector<Fed>& events) {
  CompletenessWatcher watcher(kMainFrame);
  for (const Fed& event : events) watcher.see(event.session, event.method, event.params);
  return watcher.now();
}

std::vector<std::string> urls(const std::vector<PageRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.url + (r.error.empty() ? "" : " " + r.error));
  return out;
}

struct WatchCase {
  const char* name;
  std::vector<Fed> events;
  bool complete;
  std::vector<std::string> failed;
  std::vector<std::string> pending;
  std::vector<std::string> other_failed;
  std::vector<std::string> other_pending;
  bool load_event = true;
};

TEST(CompletenessWatcher, FollowsEachRequestToItsEnd) {
  const std::vector<WatchCase> cases = {
      {"a page whose parts all came",
       with(loaded_document(),
            {sent("1", "http://a/x.css", "Stylesheet"), finished("1"), sent("2", "http://a/y.png", "Image"),
             answered("2", 200), finished("2"), sent("3", "http://a/f.woff2", "Font"), finished("3")}),
       true,
       {},
       {},
       {},
       {}},
      {"an image answered 404 fails, though its body came",
       with(loaded_document(), {sent("2", "http://a/y.png", "Image"), answered("2", 404), finished("2")}),
       false,
       {"http://a/y.png HTTP 404"},
       {},
       {},
       {}},
      {"a body cut before its length fails with the browser's error",
       with(loaded_document(), {sent("1", "http://a/x.css", "Stylesheet"), answered("1", 200, "Stylesheet"),
                                failed("1", "net::ERR_CONTENT_LENGTH_MISMATCH")}),
       false,
       {"http://a/x.css net::ERR_CONTENT_LENGTH_MISMATCH"},
       {},
       {},
       {}},
      {"a chunked body cut mid-stream fails",
       with(loaded_document(),
            {sent("1", "http://a/x.css", "Stylesheet"), failed("1", "net::ERR_INCOMPLETE_CHUNKED_ENCODING")}),
       false,
       {"http://a/x.css net::ERR_INCOMPLETE_CHUNKED_ENCODING"},
       {},
       {},
       {}},
      {"a load the page called off is neither failed nor pending",
       with(loaded_document(), {sent("1", "http://a/x.png", "Image"), failed("1", "net::ERR_ABORTED", true)}),
       true,
       {},
       {},
       {},
       {}},
      {"a part still loading is pending",
       with(loaded_document(), {sent("1", "http://a/slow.png", "Image"), answered("1", 200)}),
       false,
       {},
       {"http://a/slow.png"},
       {},
       {}},
      {"a script still loading is pending",
       with(loaded_document(), {sent("1", "http://a/app.js", "Script")}),
       false,
       {},
       {"http://a/app.js"},
       {},
       {}},
      {"long polls, beacons, fetches and WebSockets are kept apart",
       with(loaded_document(), {sent("1", "http://a/poll", "XHR"),
                                sent("2", "http://a/beacon", "Ping"),
                                failed("2", "net::ERR_FAILED"),
                                sent("3", "http://a/api", "Fetch"),
                                answered("3", 500, "Fetch"),
                                finished("3"),
                                {kPage, "Network.webSocketCreated", {{"requestId", "4"}, {"url", "ws://a/live"}}},
                                sent("5", "http://a/events", "EventSource")}),
       true,
       {},
       {},
       {"http://a/beacon net::ERR_FAILED", "http://a/api HTTP 500"},
       {"http://a/poll", "ws://a/live", "http://a/events"}},
      {"a WebSocket that closed is no longer open",
       with(loaded_document(), {{kPage, "Network.webSocketCreated", {{"requestId", "4"}, {"url", "ws://a/live"}}},
                                {kPage, "Network.webSocketClosed", {{"requestId", "4"}}}}),
       true,
       {},
       {},
       {},
       {}},
      {"a frame's document reported by the page and finished in the frame's own session",
       with(loaded_document(), {sent("F1", "http://b/frame", "Document", kPage, "CHILD"),
                                sent("F1", "http://b/frame", "Document", kFrame, "CHILD"),
                                answered("F1", 200, "Document", kFrame, "CHILD"), finished("F1", kFrame),
                                sent("F2", "http://b/in-frame.png", "Image", kFrame, "CHILD"), finished("F2", kFrame)}),
       true,
       {},
       {},
       {},
       {}},
      {"a part of a frame in its own process that failed",
       with(loaded_document(), {sent("F2", "http://b/in-frame.png", "Image", kFrame, "CHILD"),
                                answered("F2", 403, "Image", kFrame, "CHILD"), finished("F2", kFrame)}),
       false,
       {"http://b/in-frame.png HTTP 403"},
       {},
       {},
       {}},
      {"a frame that went away takes what it was loading along",
       with(loaded_document(), {sent("F2", "http://b/in-frame.png", "Image", kFrame, "CHILD"), detached(kFrame)}),
       true,
       {},
       {},
       {},
       {}},
      {"a redirect is followed to the answer at its end",
       with(loaded_document(), {sent("1", "http://a/old.png", "Image"), redirected("1", "http://a/new.png", 301),
                                answered("1", 200), finished("1")}),
       true,
       {},
       {},
       {},
       {}},
      {"a redirect to a missing image fails at its new address",
       with(loaded_document(), {sent("1", "http://a/old.png", "Image"), redirected("1", "http://a/gone.png", 302),
                                answered("1", 404), finished("1")}),
       false,
       {"http://a/gone.png HTTP 404"},
       {},
       {},
       {}},
      {"a failure for a request never seen asked for still counts",
       with(loaded_document(), {{kPage,
                                 "Network.loadingFailed",
                                 {{"requestId", "9"}, {"type", "Image"}, {"errorText", "net::ERR_CONNECTION_RESET"}}}}),
       false,
       {" net::ERR_CONNECTION_RESET"},
       {},
       {},
       {}},
      {"a main document answered 404 is a failed part",
       {sent("L1", "http://a/", "Document"), answered("L1", 404, "Document"), lifecycle("init"), finished("L1"),
        lifecycle("load")},
       false,
       {"http://a/ HTTP 404"},
       {},
       {},
       {}},
      {"no load event: the document committed but never loaded",
       {sent("L1", "http://a/", "Document"), answered("L1", 200, "Document"), lifecycle("init"), finished("L1")},
       false,
       {},
       {},
       {},
       {},
       false},
      {"the load of an earlier document does not count for the one shown",
       {lifecycle("init", "L0"), lifecycle("load", "L0"), navigated("L1"), sent("L1", "http://a/", "Document"),
        finished("L1")},
       false,
       {},
       {},
       {},
       {},
       false},
      {"a frame's load is not the page's",
       {lifecycle("init"), lifecycle("load", "L9", "CHILD")},
       false,
       {},
       {},
       {},
       {},
       false},
      {"the load event of the document after a navigation",
       {navigated("L2"), lifecycle("load", "L2")},
       true,
       {},
       {},
       {},
       {}},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PageCompleteness page = feed(c.events);
    EXPECT_EQ(page.complete(), c.complete);
    EXPECT_EQ(urls(page.failed), c.failed);
    EXPECT_EQ(urls(page.pending), c.pending);
    EXPECT_EQ(urls(page.other_failed), c.other_failed);
    EXPECT_EQ(urls(page.other_pending), c.other_pending);
    EXPECT_EQ(page.load_event, c.load_event);
  }
}

TEST(CompletenessWatcher, CountsPartsAndRequestsAndKeepsTheMainDocumentsStatus) {
  CompletenessWatcher watcher(kMainFrame);
  const std::vector<Fed> events =
      with(loaded_document(), {sent("1", "http://a/x.css", "Stylesheet"), sent("2", "http://a/poll", "XHR"),
                               sent("F1", "http://b/frame", "Document", kPage, "CHILD"),
                               answered("F1", 500, "Document", kPage, "CHILD"), finished("F1")});
  for (const Fed& event : events) watcher.see(event.session, event.method, event.params);
  const PageCompleteness page = watcher.now();
  EXPECT_EQ(page.parts, 3);          // the page, its style sheet and its frame's document
  EXPECT_EQ(page.requests, 4);       // and the long poll
  EXPECT_EQ(page.http_status, 200);  // the frame's 500 is not the page's status
  EXPECT_EQ(watcher.parts_pending(), 1U);
  EXPECT_EQ(page.failed, (std::vector<PageRequest>{{"http://b/frame", "Document", "HTTP 500"}}));
  EXPECT_EQ(page.pending, (std::vector<PageRequest>{{"http://a/x.css", "Stylesheet", ""}}));
}

TEST(CompletenessWatcher, IgnoresEventsItDoesNotRead) {
  const PageCompleteness page =
      feed(with(loaded_document(), {{kPage, "Network.dataReceived", {{"requestId", "L1"}, {"dataLength", 10}}},
                                    {kPage, "Page.domContentEventFired", CdpJson::object()},
                                    {kPage, "Network.loadingFinished", CdpJson::object()},        // no request id
                                    {kPage, "Network.requestWillBeSent", {{"requestId", 5}}}}));  // not a text
  EXPECT_TRUE(page.complete());
  EXPECT_EQ(page.requests, 1);
}

// ---- the verdict ----

PageCompleteness page_with(std::vector<PageRequest> failed, std::vector<PageRequest> pending) {
  PageCompleteness page;
  page.failed = std::move(failed);
  page.pending = std::move(pending);
  page.load_event = true;
  page.height_before = page.height_after = 1200;
  return page;
}

std::vector<PageRequest> images(const std::string& prefix, int n, const std::string& error) {
  std::vector<PageRequest> out;
  for (int i = 1; i <= n; ++i) out.push_back({"https://a/" + prefix + std::to_string(i) + ".png", "Image", error});
  return out;
}

TEST(PageCompleteness, NotesNameAtMostFiveResourcesAndTheReasonsInOrder) {
  struct NoteCase {
    const char* name;
    PageCompleteness page;
    std::string note;
  };
  PageCompleteness grew = page_with({}, {});
  grew.height_after = 1800;
  PageCompleteness shrank = page_with({}, {});
  shrank.height_before = 1800;
  PageCompleteness not_loaded = page_with({}, {});
  not_loaded.load_event = false;
  PageCompleteness everything = page_with(
      {{"https://a/x.css", "Stylesheet", "HTTP 404"}, {"https://a/y.png", "Image", "net::ERR_CONTENT_LENGTH_MISMATCH"}},
      {{"https://a/z.png", "Image", ""}});
  everything.height_after = 1800;
  everything.load_event = false;
  PageCompleteness long_url = page_with({{"data:image/png;base64," + std::string(400, 'A'), "Image", "failed"}}, {});
  const std::vector<NoteCase> cases = {
      {"everything at once", everything,
       "Page https://a/ may be incomplete: 2 failed (https://a/x.css: HTTP 404, https://a/y.png: "
       "net::ERR_CONTENT_LENGTH_MISMATCH), 1 pending (https://a/z.png), height grew from 1200 to 1800 px, no load "
       "event"},
      {"five named, then the rest counted", page_with(images("f", 7, "HTTP 404"), images("p", 3, "")),
       "Page https://a/ may be incomplete: 7 failed (https://a/f1.png: HTTP 404, https://a/f2.png: HTTP 404, "
       "https://a/f3.png: HTTP 404, https://a/f4.png: HTTP 404, https://a/f5.png: HTTP 404, and 2 more), 3 pending"},
      {"the room left goes to the pending ones", page_with(images("f", 2, "HTTP 500"), images("p", 4, "")),
       "Page https://a/ may be incomplete: 2 failed (https://a/f1.png: HTTP 500, https://a/f2.png: HTTP 500), "
       "4 pending (https://a/p1.png, https://a/p2.png, https://a/p3.png, and 1 more)"},
      {"a page that shrank", shrank, "Page https://a/ may be incomplete: height shrank from 1800 to 1200 px"},
      {"a page that grew", grew, "Page https://a/ may be incomplete: height grew from 1200 to 1800 px"},
      {"no load event", not_loaded, "Page https://a/ may be incomplete: no load event"},
      {"a long URL is cut in the note", long_url,
       "Page https://a/ may be incomplete: 1 failed (data:image/png;base64," + std::string(178, 'A') + "...: failed)"},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.page.complete());
    EXPECT_EQ(incomplete_note("https://a/", c.page), c.note);
  }
  EXPECT_TRUE(page_with({}, {}).complete());
  EXPECT_TRUE(incompleteness_reasons(page_with({}, {})).empty());
}

TEST(PageCompleteness, ItsRecordFormReadsBack) {
  PageCompleteness page =
      page_with({{"https://a/x.css", "Stylesheet", "HTTP 404"}}, {{"https://a/z.png", "Image", ""}});
  page.other_failed = {{"https://a/beacon", "Ping", "net::ERR_FAILED"}};
  page.other_pending = {{"wss://a/live", "WebSocket", ""}};
  page.parts = 7;
  page.requests = 9;
  page.http_status = 200;
  page.shots_taken = 2;
  page.shot_kept = 2;
  page.first_shot_reasons = {"2 pending"};
  const Json json = to_json(page);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "reasons", "shots_taken", "shot_kept", "first_shot_reasons",
                                            "load_event", "http_status", "parts", "requests", "height_before",
                                            "height_after", "failed", "pending", "other_failed", "other_pending"}));
  EXPECT_EQ(json["verdict"], "incomplete");
  EXPECT_EQ(json["pending"][0], (Json{{"url", "https://a/z.png"}, {"type", "Image"}}));
  EXPECT_EQ(completeness_from_json(json), page);

  PageCompleteness bare;  // no status, no heights
  EXPECT_EQ(completeness_from_json(to_json(bare)), bare);
  EXPECT_EQ(to_json(bare)["http_status"], Json());

  for (const char* broken : {"shots_taken", "failed", "load_event", "http_status"}) {
    SCOPED_TRACE(broken);
    Json wrong = json;
    wrong[broken] = "x";
    EXPECT_FALSE(completeness_from_json(wrong));
    wrong.erase(broken);
    EXPECT_FALSE(completeness_from_json(wrong));
  }
  EXPECT_FALSE(completeness_from_json(Json::array()));
}

// ---- real captures ----

const test::PrivateTmpRoot tmp_root;

// The provenance record that closes a page's archive file: the file's last metadata record.
Json last_provenance(const std::filesystem::path& warc) {
  const std::string text = test::run_command("zcat " + test::shell_quote(warc.string())).output;
  const std::size_t at = text.rfind("WARC-Type: metadata\r\n");
  if (at == std::string::npos) return nullptr;
  const std::size_t head_end = text.find("\r\n\r\n", at);
  const std::size_t length_at = text.rfind("Content-Length: ", head_end);
  const auto length = static_cast<std::size_t>(std::stoll(text.substr(length_at + 16)));
  return parse_json(text.substr(head_end + 4, length));
}

std::vector<std::string> listed(const std::vector<PageRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.error.empty() ? r.url : r.url + ": " + r.error);
  return out;
}

class IncompleteCaptureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    site_.stop();
    test::expect_nothing_left_in(tmp_root.path());
  }

  static BrowserOptions options() {
    BrowserOptions options;
    options.settle_delay_ms = 0;
    options.timeout_ms = 60000;
    return options;
  }

  // Captures `path`, with the network recorder beside the watch when `recorded`.
  PageResult capture(const std::string& path, bool recorded, CaptureNotes& notes,
                     std::optional<PageCompleteness>& completeness, Json* provenance = nullptr) {
    const auto png = dir_ / "page.png";
    if (!recorded) {
      return capture_fullpage(site_.url(path), png.string(), std::nullopt, options(), nullptr, &notes, nullptr,
                              &completeness);
    }
    const auto warc = dir_ / ("page" + std::to_string(++archives_) + ".warc.gz");
    PageArchiveSettings settings;
    settings.warc_path = warc;
    PageResult result;
    {
      PageArchive archive(settings);
      result = capture_fullpage(site_.url(path), png.string(), std::nullopt, options(), nullptr, &notes, &archive,
                                &completeness);
    }
    if (provenance != nullptr) *provenance = last_provenance(warc);
    return result;
  }

  test::IncompleteSite site_;
  test::TempDir dir_;
  int archives_ = 0;
};

// Each page that lost a part is flagged with the reason, and the pages beside them never are; the
// pages whose parts run in a frame of their own, or that lose a part while the recorder runs too,
// are captured both ways.
TEST_F(IncompleteCaptureTest, EachPageThatLostAPartIsFlaggedWithItsReason) {
  struct Case {
    const char* path;
    std::vector<std::string> failed;   // "<url>: <error>"
    std::vector<std::string> pending;  // URLs
    bool grew = false;
    bool recorded_too = false;
  };
  const std::vector<Case> cases = {
      {"/clean", {}, {}, false, true},
      {"/cut-length", {site_.url("/cut-length.css") + ": net::ERR_CONTENT_LENGTH_MISMATCH"}, {}, false, true},
      {"/cut-chunked", {site_.url("/cut-chunked.css") + ": net::ERR_INCOMPLETE_CHUNKED_ENCODING"}, {}},
      {"/cut-image", {site_.url("/cut.svg") + ": net::ERR_CONTENT_LENGTH_MISMATCH"}, {}},
      {"/missing-image", {site_.url("/missing.svg") + ": HTTP 404"}, {}},
      {"/held", {}, {site_.url("/held.svg")}, false, true},
      {"/growing", {}, {}, true},
      {"/frame", {site_.other_site_url("/missing.svg") + ": HTTP 404"}, {}, false, true},
      // Cut by the connection's close with no length to go by: the browser takes it for whole.
      {"/close-delimited", {}, {}},
      // Long polls, beacons, fetches and event streams are no part of the page.
      {"/busy", {}, {}},
  };
  for (const Case& c : cases) {
    for (const bool recorded : {false, true}) {
      if (recorded && !c.recorded_too) continue;
      SCOPED_TRACE(std::string(c.path) + (recorded ? " (recorded)" : ""));
      CaptureNotes notes;
      std::optional<PageCompleteness> verdict;
      Json provenance;
      const PageResult result = capture(c.path, recorded, notes, verdict, &provenance);
      ASSERT_EQ(result.status, PageStatus::success) << result;
      ASSERT_TRUE(verdict.has_value());
      const bool complete = c.failed.empty() && c.pending.empty() && !c.grew;
      EXPECT_EQ(verdict->complete(), complete) << dump_json(to_json(*verdict));
      EXPECT_EQ(listed(verdict->failed), c.failed);
      EXPECT_EQ(listed(verdict->pending), c.pending);
      EXPECT_EQ(verdict->grew(), c.grew) << dump_json(to_json(*verdict));
      EXPECT_TRUE(verdict->load_event);
      EXPECT_EQ(verdict->http_status, 200);
      EXPECT_GE(verdict->parts, 1);
      // A page still loading or growing at its first shot is shot a second time.
      EXPECT_EQ(verdict->shots_taken, !c.pending.empty() || c.grew ? 2 : 1);
      const std::string url = site_.url(c.path);
      const std::string flagged = "Page " + url + " may be incomplete: ";
      const auto note =
          std::find_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(flagged); });
      if (complete) {
        EXPECT_EQ(note, notes.end()) << *note;
      } else {
        ASSERT_NE(note, notes.end());
        EXPECT_EQ(*note, incomplete_note(url, *verdict));
      }
      if (recorded) {
        EXPECT_EQ(provenance["completeness"], to_json(*verdict)) << provenance.dump(2);
      }
    }
  }
  // The notes' wording for a failed part, a pending one and growth.
  CaptureNotes notes;
  std::optional<PageCompleteness> verdict;
  ASSERT_EQ(capture("/missing-image", false, notes, verdict).status, PageStatus::success);
  EXPECT_EQ(notes, CaptureNotes{"Page " + site_.url("/missing-image") + " may be incomplete: 1 failed (" +
                                site_.url("/missing.svg") + ": HTTP 404)"});
  notes.clear();
  ASSERT_EQ(capture("/held", false, notes, verdict).status, PageStatus::success);
  EXPECT_EQ(notes, CaptureNotes{"Page " + site_.url("/held") + " may be incomplete: 1 pending (" +
                                site_.url("/held.svg") + ")"});
  notes.clear();
  ASSERT_EQ(capture("/growing", false, notes, verdict).status, PageStatus::success);
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_TRUE(notes[0].starts_with("Page " + site_.url("/growing") + " may be incomplete: height grew from "))
      << notes[0];
}

// What is not a part of the page is still kept in the verdict.
TEST_F(IncompleteCaptureTest, RequestsThatAreNoPartOfThePageAreKeptApart) {
  CaptureNotes notes;
  std::optional<PageCompleteness> verdict;
  const PageResult result = capture("/busy", false, notes, verdict);
  ASSERT_EQ(result.status, PageStatus::success) << result;
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->complete());
  const std::vector<std::string> open = listed(verdict->other_pending);
  for (const char* held : {"/poll", "/events"}) {
    EXPECT_NE(std::find(open.begin(), open.end(), site_.url(held)), open.end()) << held;
  }
  EXPECT_GT(verdict->requests, verdict->parts);
}

}  // namespace
}  // namespace skimrook
