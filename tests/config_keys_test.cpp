// The table of known configuration keys and the shared field table: every key of the first-start
// file is known, the defaults pass the check, and each bad value fails naming its key.

#include "config_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "config_manager.h"
#include "live_settings.h"
#include "run_fields.h"
#include "run_state.h"

namespace skimrook {
namespace {

TEST(ConfigKeys, EveryKeyOfTheFirstStartFileIsKnown) {
  const Json defaults = default_config();
  for (const auto& [section, keys] : defaults.items()) {
    for (const auto& [key, value] : keys.items()) {
      EXPECT_NE(find_config_key(section, key), nullptr) << section << "." << key;
    }
  }
}

TEST(ConfigKeys, FileOnlyKeysAreKnownAndOthersAreNot) {
  struct Case {
    const char* section;
    const char* key;
    bool known;
  };
  const Case cases[] = {
      {"crawl", "max_body_bytes", true},
      {"crawl", "parallel_requests", true},
      {"browser", "parallel_captures", true},
      {"browser", "launch_ahead", true},
      {"evidence", "timestamp_urls", true},
      {"output", "archive_dir", true},
      {"changes", "compare", true},
      {"downloads", "max_file_bytes", true},
      {"crawl", "max_pagez", false},
      {"nosection", "enabled", false},
      {"tor", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_config_key(c.section, c.key) != nullptr, c.known) << c.section << "." << c.key;
  }
}

TEST(ConfigKeys, EveryFieldKeyIsKnown) {
  for (const RunField& field : run_fields()) {
    if (field.section == nullptr) continue;
    EXPECT_NE(find_config_key(field.section, field.key), nullptr) << field.name;
  }
}

TEST(ConfigKeys, TheDefaultsPassTheCheck) { EXPECT_NO_THROW(check_config(default_config(), "test")); }

TEST(ConfigKeys, ABadValueFailsNamingItsKey) {
  struct Case {
    const char* section;
    const char* key;
    Json value;
    std::string named;  // a part of the message
  };
  const Case cases[] = {
      {"crawl", "max_depth", "deep", "crawl.max_depth"},
      {"crawl", "follow_links", "maybe", "crawl.follow_links"},
      {"tor", "control_port", "port", "tor.control_port"},
      {"tor", "socks_proxy", "nowhere", "tor.socks_proxy"},
      {"tor", "socks_proxy", "", "tor.socks_proxy"},
      {"browser", "settle_delay_ms", "soon", "settle_delay_ms"},
      {"browser", "wait_until", "never", "wait_until"},
      {"browser", "parallel_captures", "2", "browser.parallel_captures"},
      {"crawl", "max_body_bytes", 5.5, "crawl.max_body_bytes"},
      {"downloads", "max_file_bytes", "big", "downloads.max_file_bytes"},
      {"downloads", "allowed_extensions", ".pdf", "downloads.allowed_extensions"},
      {"downloads", "save_dir", 3, "downloads.save_dir"},
      {"output", "log_dir", nullptr, "output.log_dir"},
      {"output", "archive_dir", false, "output.archive_dir"},
      {"evidence", "max_page_bytes", "x", "evidence.max_page_bytes"},
      {"evidence", "timestamp_urls", "http://tsa", "evidence.timestamp_urls"},
  };
  for (const Case& c : cases) {
    Json cfg = default_config();
    cfg[c.section][c.key] = c.value;
    try {
      check_config(cfg, "test");
      ADD_FAILURE() << c.section << "." << c.key << " = " << c.value.dump() << " passed";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(ConfigKeys, ValuesTheWindowTakesPass) {
  struct Case {
    const char* section;
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"crawl", "max_depth", "010"},  // Tcl's octal
      {"crawl", "max_pages", 7.9},        {"crawl", "follow_links", "yes"},   {"tor", "enabled", 0},
      {"tor", "socks_proxy", "nowhere"},  // with Tor off the proxy is not used
      {"changes", "compare", "anything"}, {"browser", "user_agent", nullptr},
  };
  for (const Case& c : cases) {
    Json cfg = default_config();
    cfg["tor"]["enabled"] = std::string(c.key) == "socks_proxy" ? Json(false) : cfg["tor"]["enabled"];
    cfg[c.section][c.key] = c.value;
    EXPECT_NO_THROW(check_config(cfg, "test")) << c.section << "." << c.key;
  }
}

TEST(ConfigKeys, AMissingSectionIsNamed) {
  Json cfg = default_config();
  cfg.erase("crawl");
  EXPECT_THROW(check_config(cfg, "test"), std::runtime_error);
}

TEST(ConfigKeys, ProxyProblems) {
  EXPECT_TRUE(proxy_usable("socks5://127.0.0.1:9050").ok());
  EXPECT_TRUE(proxy_usable("  socks5h://user:pw@tor.local  ").ok());
  EXPECT_EQ(proxy_usable("").error(), "no proxy address given");
  EXPECT_EQ(proxy_usable("   ").error(), "no proxy address given");
  EXPECT_EQ(proxy_usable("127.0.0.1:9050").error(), "not a proxy address (scheme://host[:port]): 127.0.0.1:9050");
}

// The table fills a request and the live settings as the window's fields do.
TEST(RunFields, TextsFillTheRequestAndTheLiveSettings) {
  RunRequest request;
  GuardedConfig cfg;
  LiveSettings live(cfg);
  const std::pair<const char*, const char*> texts[] = {
      {"url_var", " http://a.test/ "}, {"max_pages_var", "010"},   {"max_depth_var", "x"},
      {"follow_links_var", "1"},       {"proxy_enabled_var", "0"}, {"same_domain_var", "0"},
      {"control_port_var", "9999"},
  };
  for (const auto& [name, text] : texts) {
    const RunField* field = find_run_field(name);
    ASSERT_NE(field, nullptr) << name;
    set_request_field(*field, text, request);
    set_live_field(*field, text, live);
  }
  EXPECT_EQ(request.start_url, " http://a.test/ ");
  EXPECT_EQ(request.max_pages.value(), 8);
  EXPECT_FALSE(request.max_depth.ok());
  EXPECT_TRUE(request.follow_links);
  EXPECT_FALSE(live.tor_enabled());
  EXPECT_FALSE(live.same_domain_only());
  EXPECT_EQ(live.tor_control().port.value(), 9999);
}

TEST(RunFields, ConfigurationValuesShowAsTheWindowShowsThem) {
  struct Case {
    const char* field;
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {"max_pages_var", 5, "5"},
      {"max_pages_var", 2.5, "2.5"},
      {"ua_var", nullptr, ""},
      {"follow_links_var", true, "1"},
      {"follow_links_var", 0, "0"},
      {"follow_links_var", "off", "0"},
      {"proxy_var", "socks5://x:1", "socks5://x:1"},
  };
  for (const Case& c : cases) {
    const RunField* field = find_run_field(c.field);
    ASSERT_NE(field, nullptr);
    Json cfg = default_config();
    cfg[field->section][field->key] = c.value;
    EXPECT_EQ(field_text_from_config(*field, cfg, "test"), c.text) << c.field << " " << c.value.dump();
  }
  Json cfg = default_config();
  cfg["crawl"].erase("max_pages");
  EXPECT_EQ(field_text_from_config(*find_run_field("max_pages_var"), cfg, "test"), "25");
}

}  // namespace
}  // namespace skimrook
