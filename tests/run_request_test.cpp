// The configuration's settings of a run, each read by the rule its key has always had, and the
// settings a run reads again while it runs.

#include "run_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config_manager.h"
#include "field_reading.h"
#include "live_settings.h"

namespace skimrook {
namespace {

// The bounds against hostile sites and the counts are whole numbers of the file, one rule for both
// (json_whole_number: 5 and 5.0, never 5.5 or a text); a count below 1 counts as 1.
TEST(RunRequest, BoundsAndCountsKeepTheirRules) {
  // The bounds sit at two depths, some in RunLimits and some in its crawl part, so each row brings
  // its own accessor. `absent` is what must come back from the untouched default configuration.
  struct Bound {
    const char* section;
    const char* key;
    std::function<long long(const RunLimits&)> value;
    long long absent;
  };
  const std::vector<Bound> bounds = {
      {"crawl", "max_body_bytes", [](const RunLimits& l) { return l.crawl.max_body_bytes; }, kDefaultMaxBodyBytes},
      {"crawl", "max_links_per_page", [](const RunLimits& l) { return l.crawl.max_links_per_page; },
       kDefaultMaxLinksPerPage},
      {"crawl", "max_attempts", [](const RunLimits& l) { return l.crawl.max_attempts; }, -1},
      {"crawl", "transfer_timeout_ms", [](const RunLimits& l) { return l.transfer_timeout_ms; }, 300000},
      {"downloads", "max_file_bytes", [](const RunLimits& l) { return l.max_file_bytes; }, kDefaultMaxFileBytes},
  };
  // Each value goes into a fresh default configuration, so one key at a time differs and a failure
  // points at the bound named in the trace.
  for (const Bound& b : bounds) {
    SCOPED_TRACE(std::string(b.section) + "." + b.key);
    EXPECT_EQ(b.value(read_limits(default_config())), b.absent);
    // Zero and negative numbers come through unchanged here, while the counts further down are
    // raised to 1. Only the first element spells out std::pair, because the list's element type is
    // deduced from it and the bare braces then convert.
    for (const auto& [given, n] : {std::pair{Json(0), 0LL}, {Json(5), 5LL}, {Json(-1), -1LL}, {Json(5.0), 5LL}}) {
      Json cfg = default_config();
      cfg[b.section][b.key] = given;
      EXPECT_EQ(b.value(read_limits(cfg)), n);
    }
    // The last two are whole numbers but too large for long long, whose maximum is
    // 9223372036854775807. They must be refused and not wrapped: 18446744073709551615 cast to a
    // signed 64-bit number would be -1, which is an accepted value. A null that is written in the
    // file is refused too, unlike a key left out.
    for (const Json& refused :
         {Json(5.5), Json("5"), Json(true), Json(nullptr), Json(18446744073709551615ULL), Json(1e19)}) {
      SCOPED_TRACE(refused.dump());
      Json cfg = default_config();
      cfg[b.section][b.key] = refused;
      // The message is compared, not just the exception type, because it has to name the section
      // and key that could not be read.
      try {
        (void)read_limits(cfg);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("configuration key ") + b.section + "." + b.key + " is not a whole number");
      }
    }
  }

  struct Count {
    Json value;  // null: the key is absent
    long long parallel_requests;
    long long parallel_captures;
  };
  // The null row expects the defaults. 0, -3 and -2.0 all end as 1, and 1e9 shows that a large
  // whole number written as floating point arrives exactly, with no lower cap applied.
  const std::vector<Count> counts = {
      {nullptr, kDefaultParallelRequests, 1}, {1, 1, 1}, {3, 3, 3}, {3.0, 3, 3}, {0, 1, 1}, {-3, 1, 1}, {-2.0, 1, 1},
      {1e9, 1000000000, 1000000000},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.value.dump());
    Json cfg = default_config();
    // Null is this table's mark for "leave the key out". Writing it into the configuration would
    // test something else, since the next loop expects a stored null to be refused.
    if (!c.value.is_null()) {
      cfg["crawl"]["parallel_requests"] = c.value;
      cfg["browser"]["parallel_captures"] = c.value;
    }
    EXPECT_EQ(read_limits(cfg).crawl.parallel_requests, c.parallel_requests);
    EXPECT_EQ(read_capture_schedule(cfg).parallel_captures, c.parallel_captures);
  }
  // One bad value goes under both keys, but each key has its own reader, so both calls have to
  // throw on their own.
  for (const Json& refused : {Json(2.5), Json("3"), Json(true), Json(nullptr)}) {
    SCOPED_TRACE(refused.dump());
    Json cfg = default_config();
    cfg["crawl"]["parallel_requests"] = refused;
    cfg["browser"]["parallel_captures"] = refused;
    EXPECT_THROW((void)read_limits(cfg), std::runtime_error);
    try {
      (void)read_capture_schedule(cfg);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "configuration key browser.parallel_captures is not a whole number");
    }
  }

  // Flags: absent is false, otherwise setting_truth; a section that is no object reads as absent.
  Json cfg = default_config();
  EXPECT_FALSE(read_capture_schedule(cfg).launch_ahead);
  EXPECT_FALSE(read_flag(cfg, "crawl", "include_querystring_variants"));
  // Text is not interpreted as yes or no: "no" turns the flag on.
  cfg["browser"]["launch_ahead"] = "no";
  EXPECT_TRUE(read_capture_schedule(cfg).launch_ahead);
  // The whole section becomes an array, and the flag still reads as false without an exception.
  // The folder names are stricter: there a section that is not an object is an error.
  cfg["crawl"] = Json::array();
  EXPECT_FALSE(read_flag(cfg, "crawl", "include_querystring_variants"));
}

// The evidence keys: absent from the first-start file, each means its default (the archive on);
// present, each is read by its rule, and one that cannot be read names itself.
TEST(RunRequest, EvidenceKeysAndTheirDefaults) {
  const EvidenceSettings absent = read_evidence_settings(default_config());
  EXPECT_TRUE(absent.archive);
  EXPECT_EQ(absent.archive_dir, "archives");
  EXPECT_EQ(absent.max_response_bytes, 67108864);
  EXPECT_EQ(absent.max_page_bytes, 536870912);
  EXPECT_TRUE(absent.timestamp_urls.empty());
  // These two checks give the ones above their meaning: with the keys missing from the first-start
  // file, the values can only have come from the reader's own defaults.
  EXPECT_FALSE(default_config().contains("evidence"));
  EXPECT_FALSE(default_config()["output"].contains("archive_dir"));

  Json cfg = default_config();
  // Every value differs from its default, so a reader that ignored a key would fail here.
  cfg["evidence"] = {{"archive", false},
                     {"max_response_bytes", 1000},
                     {"max_page_bytes", 5000},
                     {"timestamp_urls", Json::array({"http://tsa.test/a", "http://tsa.test/b"})}};
  cfg["output"]["archive_dir"] = "evidence";
  const EvidenceSettings set = read_evidence_settings(cfg);
  EXPECT_FALSE(set.archive);
  EXPECT_EQ(set.archive_dir, "evidence");
  EXPECT_EQ(set.max_response_bytes, 1000);
  EXPECT_EQ(set.max_page_bytes, 5000);
  EXPECT_EQ(set.timestamp_urls, (std::vector<std::string>{"http://tsa.test/a", "http://tsa.test/b"}));

  struct Refused {
    const char* section;
    const char* key;
    Json value;
    std::string message;
  };
  // A single text is not taken as a list of one, and a list is refused when an element is not
  // text. The digits "64" are not converted to a number either.
  const std::vector<Refused> refused = {
      {"output", "archive_dir", 5, "configuration key output.archive_dir is not text"},
      {"evidence", "max_response_bytes", "64", "configuration key evidence.max_response_bytes is not a whole number"},
      {"evidence", "max_page_bytes", 1.5, "configuration key evidence.max_page_bytes is not a whole number"},
      {"evidence", "timestamp_urls", "http://tsa.test/",
       "configuration key evidence.timestamp_urls is not a list of texts"},
      {"evidence", "timestamp_urls", Json::array({1}),
       "configuration key evidence.timestamp_urls is not a list of texts"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string(r.section) + "." + r.key);
    Json bad = default_config();
    // The default configuration has no evidence section, so indexing it here creates the section
    // with this one key in it.
    bad[r.section][r.key] = r.value;
    try {
      (void)read_evidence_settings(bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
}

// changes.compare: absent from the first-start file and then on; present, read as the other flags.
TEST(RunRequest, TheComparisonKeyIsOnUnlessTurnedOff) {
  EXPECT_FALSE(default_config().contains("changes"));
  EXPECT_TRUE(read_changes_compare(default_config()));
  struct Case {
    Json value;
    bool compare;
  };
  // Any non-empty text is on, even "false", and the empty text is off. A stored null is off as
  // well, although a missing key means on.
  const std::vector<Case> cases = {{true, true}, {false, false}, {"false", true}, {"", false},
                                   {0, false},   {1, true},      {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Json cfg = default_config();
    cfg["changes"]["compare"] = c.value;
    EXPECT_EQ(read_changes_compare(cfg), c.compare);
  }
  // The section exists but lacks the key, which must still give the default and not false.
  Json other = default_config();
  other["changes"] = {{"something_else", false}};
  EXPECT_TRUE(read_changes_compare(other));
}

TEST(RunRequest, FolderNamesAndUserAgentKeepTheirRules) {
  const OutputFolderNames names = read_output_folder_names(default_config());
  EXPECT_EQ(names.screenshots, "screenshots");
  EXPECT_EQ(names.downloads, "downloads");
  EXPECT_EQ(names.logs, "logs");
  EXPECT_EQ(names.reports, "reports");

  // A change is a function because some cases erase a key or replace a whole section, which a
  // section, key and value could not express.
  struct Broken {
    std::function<void(Json&)> change;
    std::string message;
  };
  // Folder names have no fallback in the reader: a missing key is an error. A section that is not
  // an object is reported as missing, with the same message as one that was erased.
  const std::vector<Broken> broken = {
      {[](Json& c) { c.erase("output"); }, "configuration section output is missing"},
      {[](Json& c) { c["output"] = "x"; }, "configuration section output is missing"},
      {[](Json& c) { c["output"].erase("log_dir"); }, "configuration key output.log_dir is missing"},
      {[](Json& c) { c["downloads"]["save_dir"] = 5; }, "configuration key downloads.save_dir is not text"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.message);
    Json cfg = default_config();
    b.change(cfg);
    try {
      (void)read_output_folder_names(cfg);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }

  // The typed agent, trimmed, wins; else the stored text; none stored (or null) is none.
  EXPECT_EQ(run_user_agent(" Typed/1 ", Json{{"user_agent", 5}}), "Typed/1");
  EXPECT_EQ(run_user_agent("  ", Json{{"user_agent", "Stored/1"}}), "Stored/1");
  EXPECT_EQ(run_user_agent("", Json{{"user_agent", nullptr}}), "");
  EXPECT_EQ(run_user_agent("", Json::object()), "");
  // The stored value matters only when nothing was typed: the 5 that fails here was passed over
  // above, where " Typed/1 " won. False and an empty list are errors and do not count as "none",
  // as null does.
  for (const Json& stored : {Json(5), Json(false), Json::array()}) {
    SCOPED_TRACE(stored.dump());
    try {
      (void)run_user_agent("", Json{{"user_agent", stored}});
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "configuration key browser.user_agent is not text");
    }
  }
}

// A number typed into a field keeps Tcl's reading, and its failure until it is used.
TEST(RunRequest, WholeFieldsKeepTclsReadingAndItsMessage) {
  // The leading zero makes the number octal, so 010 is 8, and the spaces around it are ignored. On
  // the next line the fraction is cut off, not rounded: 2.9 gives 2.
  EXPECT_EQ(read_whole_field(" 010 ").value(), 8);
  EXPECT_EQ(read_whole_field("2.9").value(), 2);
  // Reading bad text does not throw. The Setting carries the failure, ok() reports it, and value()
  // throws it.
  const Setting<long long> bad = read_whole_field("abc");
  EXPECT_FALSE(bad.ok());
  try {
    (void)bad.value();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "expected floating-point number but got \"abc\"");
  }
  EXPECT_TRUE(read_check_box("yes"));
  EXPECT_FALSE(read_check_box("maybe"));  // not a boolean: off, never an exception
}

// The live settings start at the window's first-start values, follow every change at once, and
// read the configuration's extensions as they are at each call.
TEST(LiveSettings, FollowChangesAndTheConfigurationAsTheyHappen) {
  // `live` goes on reading this object, as the changes to the extensions below show, so `cfg` is
  // declared first and outlives it.
  GuardedConfig cfg(default_config());
  LiveSettings live(cfg);
  EXPECT_TRUE(live.tor_enabled());
  EXPECT_FALSE(live.rotate_before_each_page());
  EXPECT_FALSE(live.download_files());
  EXPECT_TRUE(live.same_domain_only());
  EXPECT_EQ(live.tor_control().host, "127.0.0.1");
  EXPECT_EQ(live.tor_control().port.value(), 9051);
  EXPECT_EQ(live.tor_control().password, "");

  live.set_tor_enabled(false);
  live.set_rotate_before_each_page(true);
  live.set_download_files(true);
  live.set_same_domain_only(false);
  live.set_control_host(" tor.local ");
  // Hexadecimal is accepted: 0x2383 is 8192 + 768 + 128 + 3 = 9091.
  live.set_control_port(read_whole_field("0x2383"));
  live.set_control_password("secret");
  EXPECT_FALSE(live.tor_enabled());
  EXPECT_TRUE(live.rotate_before_each_page());
  EXPECT_TRUE(live.download_files());
  EXPECT_FALSE(live.same_domain_only());
  const TorControlFields control = live.tor_control();
  EXPECT_EQ(control.host, " tor.local ");  // as typed: the run trims it
  EXPECT_EQ(control.port.value(), 9091);
  EXPECT_EQ(control.password, "secret");

  EXPECT_EQ(live.allowed_extensions().front(), ".pdf");
  // Nothing is called on `live` between the change and the next read, so a list cached at
  // construction would fail here.
  cfg.with([](Json& c) { c["downloads"]["allowed_extensions"] = Json::array({".iso"}); });
  EXPECT_EQ(live.allowed_extensions(), std::vector<std::string>{".iso"});
  // With the key gone the call throws; it returns neither an empty list nor the last one seen.
  cfg.with([](Json& c) { c["downloads"].erase("allowed_extensions"); });
  EXPECT_THROW((void)live.allowed_extensions(), std::runtime_error);

  // One thread changes the fields while another reads them: every read is whole.
  live.set_control_port(0);
  // Port and host are reset before the writer starts, because the reader's checks rely on it. A
  // first read of the earlier port 9091 followed by 0 would look like a step backwards, and "
  // tor.local " lacks the expected prefix.
  live.set_control_host("host-0");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Port and host are set by separate calls, so a reader may see port 7 together with "host-6".
    // The checks below therefore never compare the two with each other.
    for (int i = 0; i < 20000; ++i) {
      live.set_rotate_before_each_page(i % 2 == 0);
      live.set_control_port(i);
      live.set_control_host("host-" + std::to_string(i));
    }
    done = true;
  });
  // Lower than any port written, so the first read passes. After that the port may repeat but not
  // fall, since the only writer counts upwards.
  long long last_port = -1;
  while (!done.load()) {
    const TorControlFields now = live.tor_control();
    EXPECT_GE(now.port.value(), last_port);
    EXPECT_EQ(now.host.rfind("host-", 0), 0U) << now.host;
    last_port = now.port.value();
    (void)live.rotate_before_each_page();
  }
  // The lambda uses `live` and `done` by reference, so the thread has to end before they go out of
  // scope. Joining first also makes the last port certain: the loop ends with i = 19999.
  writer.join();
  EXPECT_EQ(live.tor_control().port.value(), 19999);
}

}  // namespace
}  // namespace skimrook
