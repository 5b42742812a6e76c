// The command line's options: what each reads into, which are usage errors (naming the option or
// key), and the run that options and a configuration give.

#include "cli_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_manager.h"
#include "run_state.h"
#include "test_fixtures.h"

namespace skimrook::cli {
namespace {

std::vector<std::string> with_url(std::vector<std::string> args) {
  args.insert(args.begin(), {"--url", "http://127.0.0.1:1/"});
  return args;
}

TEST(CliOptions, OptionsReadIntoTheirMembers) {
  const auto parsed = parse_command_line(with_url({"--out",
                                                   "o",
                                                   "--follow-links",
                                                   "--any-domain",
                                                   "--max-depth=3",
                                                   "--max-pages",
                                                   "010",
                                                   "--no-tor",
                                                   "--proxy",
                                                   "socks5://127.0.0.1:9",
                                                   "--rotate",
                                                   "--no-downloads",
                                                   "--config",
                                                   "c.json",
                                                   "--set",
                                                   "crawl.max_attempts=4",
                                                   "--set",
                                                   "output.log_dir=\"l\"",
                                                   "--compare-with",
                                                   "old.json"}));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const CliOptions& o = parsed.value();
  EXPECT_EQ(o.url, "http://127.0.0.1:1/");
  EXPECT_EQ(o.out, "o");
  EXPECT_EQ(o.follow_links, true);
  EXPECT_EQ(o.same_domain_only, false);
  EXPECT_EQ(o.max_depth, 3);
  EXPECT_EQ(o.max_pages, 10);  // plain decimal: a leading 0 is no octal here
  EXPECT_EQ(o.tor, false);
  EXPECT_EQ(o.proxy, "socks5://127.0.0.1:9");
  EXPECT_EQ(o.rotate, true);
  EXPECT_EQ(o.downloads, false);
  EXPECT_EQ(o.config_file, std::filesystem::path("c.json"));
  ASSERT_EQ(o.settings.size(), 2u);
  EXPECT_EQ(o.settings[0].section, "crawl");
  EXPECT_EQ(o.settings[0].key, "max_attempts");
  EXPECT_EQ(o.settings[0].value, Json(4));
  EXPECT_EQ(o.settings[1].value, Json("l"));
  EXPECT_EQ(o.compare_with, "old.json");
}

TEST(CliOptions, HelpAndVersionNeedNoUrl) {
  for (const char* arg : {"--help", "--version"}) {
    const std::vector<std::string> args{arg};
    EXPECT_TRUE(parse_command_line(args).ok()) << arg;
  }
  // Nor does a resume, whose journal gives the start URL; --config still names the machine's file.
  const std::vector<std::string> resume{"--resume", "logs/run_x.json", "--config", "machine.json"};
  const auto parsed = parse_command_line(resume);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().resume, std::filesystem::path("logs/run_x.json"));
  EXPECT_EQ(parsed.value().config_file, std::filesystem::path("machine.json"));
}

TEST(CliOptions, ASharedRunsCoordinatorAndWorkerNeedNoMoreThanTheirAddress) {
  const auto coordinator = parse_command_line(with_url({"--queue", "redis://127.0.0.1:6390/2"}));
  ASSERT_TRUE(coordinator.ok()) << coordinator.error();
  EXPECT_EQ(coordinator.value().queue, "redis://127.0.0.1:6390/2");
  const std::vector<std::string> resume{"--resume", "logs/run_x.json", "--queue", "redis://127.0.0.1:6390"};
  ASSERT_TRUE(parse_command_line(resume).ok());
  const std::vector<std::string> worker{"--worker", "redis://[::1]:6390", "--out", "shared", "--exit-when-idle"};
  const auto parsed = parse_command_line(worker);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().worker, "redis://[::1]:6390");
  EXPECT_TRUE(parsed.value().exit_when_idle);
  const CliRun run = prepare_run(parsed.value(), "/nonexistent/config.json").value();
  EXPECT_EQ(run.request.worker, "redis://[::1]:6390");
  EXPECT_TRUE(run.request.exit_when_idle);
  EXPECT_TRUE(run.request.queue.empty());
  EXPECT_EQ(prepare_run(coordinator.value(), "/nonexistent/config.json").value().request.queue,
            "redis://127.0.0.1:6390/2");
}

TEST(CliOptions, UsageErrorsNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{}, "--url"},
      {{"--url", "  "}, "--url"},
      {{"--url"}, "--url needs a value"},
      {with_url({"--bogus"}), "unknown option: --bogus"},
      {with_url({"stray"}), "unexpected argument: stray"},
      {with_url({"--tor=1"}), "--tor takes no value"},
      {with_url({"--max-pages", "many"}), "--max-pages: not a whole number in decimal: many"},
      {with_url({"--max-depth", "0x10"}), "--max-depth: not a whole number in decimal: 0x10"},
      {with_url({"--max-pages", "5.0"}), "--max-pages: not a whole number in decimal: 5.0"},
      {with_url({"--max-pages", " 5"}), "--max-pages: not a whole number in decimal:  5"},
      {with_url({"--max-pages", "1e3"}), "--max-pages: not a whole number in decimal: 1e3"},
      {with_url({"--max-pages", ""}), "--max-pages: not a whole number in decimal: "},
      {with_url({"--proxy", "127.0.0.1:9050"}), "--proxy"},
      {with_url({"--proxy", ""}), "--proxy"},
      {with_url({"--set", "tor.password=\"secret\""}), "password is taken only from the configuration file"},
      {with_url({"--set", "crawl.nope=1"}), "--set crawl.nope: unknown configuration key"},
      {with_url({"--set", "crawl.max_pages"}), "SECTION.KEY=JSON"},
      {with_url({"--set", "maxpages=1"}), "SECTION.KEY=JSON"},
      {with_url({"--set", "output.log_dir=logs"}), "--set output.log_dir: the value is not JSON"},
      {{"--resume"}, "--resume needs a value"},
      {{"--resume", ""}, "--resume: the file name is empty"},
      // A resumed run is what its journal says; only --config may come with it.
      {{"--resume", "run.json", "--url", "http://x/"}, "--url cannot be given with --resume"},
      {{"--resume", "run.json", "--out", "o"}, "--out cannot be given with --resume"},
      {{"--resume", "run.json", "--no-tor"}, "--tor/--no-tor cannot be given with --resume"},
      {{"--resume", "run.json", "--max-pages", "3"}, "--max-pages cannot be given with --resume"},
      {{"--resume", "run.json", "--proxy", "socks5://127.0.0.1:9050"}, "--proxy cannot be given with --resume"},
      {{"--resume", "run.json", "--set", "crawl.max_pages=3"}, "--set cannot be given with --resume"},
      {{"--resume", "run.json", "--compare-with", "a.json"}, "--compare-with cannot be given with --resume"},
      // A run shared through Redis: the address is checked, the password only from the file.
      {with_url({"--queue", "rediss://127.0.0.1:6379"}), "--queue: "},
      {with_url({"--queue", "rediss://127.0.0.1:6379"}), "TLS"},
      {with_url({"--queue", "redis://:pw@127.0.0.1:6379"}), "--queue: "},
      {with_url({"--queue", "http://127.0.0.1:6379"}), "--queue: "},
      {with_url({"--set", "queue.password=\"secret\""}), "Redis password is taken only from the configuration file"},
      {{"--worker", "redis://127.0.0.1:1", "--out", "o", "--url", "http://x/"}, "--url cannot be given with --worker"},
      {{"--worker", "redis://127.0.0.1:1", "--out", "o", "--resume", "r.json"},
       "--resume cannot be given with --worker"},
      {{"--worker", "redis://127.0.0.1:1", "--out", "o", "--queue", "redis://127.0.0.1:1"},
       "--queue cannot be given with --worker"},
      {{"--worker", "redis://127.0.0.1:1"}, "--worker needs --out"},
      {{"--worker", "rediss://127.0.0.1:1", "--out", "o"}, "--worker: "},
      {with_url({"--exit-when-idle"}), "--exit-when-idle is for a worker"},
      {{"--worker", "redis://127.0.0.1:1", "--out", "o", "--exit-when-idle=1"}, "--exit-when-idle takes no value"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_command_line(c.args);
    ASSERT_FALSE(parsed.ok()) << c.named;
    EXPECT_NE(parsed.error().find(c.named), std::string::npos) << parsed.error();
  }
}

CliOptions options_of(const std::vector<std::string>& args) { return parse_command_line(args).value(); }

// Each field's text in a prepared run.
std::string text_of(const CliRun& run, const std::string& name) {
  for (const auto& [field, text] : run.fields) {
    if (name == field->name) return text;
  }
  return "<none>";
}

TEST(CliPrepare, WithoutAFileTheBuiltInDefaultsAreUsedAndNothingIsCreated) {
  const test::TempDir dir;
  const auto missing = dir / ".config.json";
  const auto prepared = prepare_run(options_of(with_url({})), missing);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  const CliRun& run = prepared.value();
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(run.request.start_url, "http://127.0.0.1:1/");
  EXPECT_EQ(run.request.output_dir, "");
  EXPECT_EQ(run.request.max_pages.value(), 25);
  EXPECT_EQ(text_of(run, "proxy_enabled_var"), "1");
  EXPECT_EQ(run.config["browser"]["user_agent"], default_config()["browser"]["user_agent"]);
}

// The options' numbers are plain decimal all the way to the run: --max-pages 010 is ten pages (the
// window's field, read as Tcl reads it, would make it eight).
TEST(CliPrepare, NumbersOfTheOptionsReachTheRunInDecimal) {
  const test::TempDir dir;
  const auto prepared =
      prepare_run(options_of(with_url({"--max-pages", "010", "--max-depth", "-0"})), dir / ".config.json");
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  const CliRun& run = prepared.value();
  EXPECT_EQ(run.request.max_pages.value(), 10);
  EXPECT_EQ(run.request.max_depth.value(), 0);
  EXPECT_EQ(text_of(run, "max_pages_var"), "10");
  EXPECT_EQ(run.config["crawl"]["max_pages"], Json(10));
}

TEST(CliPrepare, OptionsWinOverTheFileAndTheFileOverTheFallbacks) {
  const test::TempDir dir;
  Json cfg = default_config();
  cfg["crawl"]["max_pages"] = "7";
  cfg["crawl"]["max_depth"] = 4;
  cfg["crawl"]["follow_links"] = "yes";
  cfg["tor"]["password"] = "from the file";
  cfg["browser"].erase("timeout_ms");
  save_config(cfg, dir / "c.json");
  const std::string before = test::read_text(dir / "c.json");

  const auto prepared =
      prepare_run(options_of(with_url({"--config", (dir / "c.json").string(), "--max-depth", "016", "--no-tor",
                                       "--downloads", "--out", "o", "--set", "browser.max_height=5000"})),
                  dir / "unused.json");
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  const CliRun& run = prepared.value();
  EXPECT_EQ(run.request.max_pages.value(), 7);
  EXPECT_EQ(run.request.max_depth.value(), 16);
  EXPECT_TRUE(run.request.follow_links);
  EXPECT_EQ(run.request.timeout_ms.value(), 30000);  // the field's fallback
  EXPECT_EQ(run.request.max_height.value(), 5000);
  EXPECT_EQ(run.request.output_dir, "o");
  EXPECT_EQ(text_of(run, "password_var"), "from the file");
  // In memory, as Start Run would save the fields.
  EXPECT_EQ(run.config["crawl"]["max_pages"], Json(7));
  EXPECT_EQ(run.config["crawl"]["follow_links"], Json(true));
  EXPECT_EQ(run.config["tor"]["enabled"], Json(false));
  EXPECT_EQ(run.config["downloads"]["enabled"], Json(true));

  GuardedConfig guarded(run.config);
  LiveSettings live(guarded);
  fill_live_settings(run, live);
  EXPECT_FALSE(live.tor_enabled());
  EXPECT_TRUE(live.download_files());
  EXPECT_EQ(live.tor_control().password, "from the file");

  EXPECT_EQ(test::read_text(dir / "c.json"), before);
}

TEST(CliPrepare, ConfigurationErrorsNameTheFileOrTheKey) {
  const test::TempDir dir;
  test::write_text(dir / "bad.json", "{ not json");
  Json no_crawl = default_config();
  no_crawl.erase("crawl");
  save_config(no_crawl, dir / "no_crawl.json");
  Json bad_bool = default_config();
  bad_bool["crawl"]["follow_links"] = "perhaps";
  save_config(bad_bool, dir / "bad_bool.json");
  Json bad_number = default_config();
  bad_number["crawl"]["max_pages"] = "lots";
  save_config(bad_number, dir / "bad_number.json");

  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {with_url({"--config", (dir / "absent.json").string()}), "Cannot read configuration file"},
      {with_url({"--config", (dir / "bad.json").string()}), "Invalid configuration file"},
      {with_url({"--config", (dir / "no_crawl.json").string()}), "has no \"crawl\" section"},
      {with_url({"--config", (dir / "bad_bool.json").string()}), "crawl.follow_links"},
      {with_url({"--config", (dir / "bad_number.json").string()}), "crawl.max_pages"},
      {with_url({"--set", "crawl.max_body_bytes=1.5"}), "crawl.max_body_bytes"},
      {with_url({"--set", "browser.scroll_step_px=\"far\""}), "scroll_step_px"},
      {with_url({"--set", "tor.socks_proxy=\"\""}), "tor.socks_proxy"},
      {with_url({"--set", "crawl.max_pages=\"lots\""}), "crawl.max_pages"},
      {with_url({"--compare-with", (dir / "none.json").string()}), "--compare-with"},
      {with_url({"--set", "queue.lease_ms=500"}), "queue.lease_ms is below 1000"},
      {with_url({"--set", "queue.lease_ms=\"long\""}), "queue.lease_ms"},
      {with_url({"--set", "queue.host_captures=0"}), "queue.host_captures is below 1"},
  };
  for (const Case& c : cases) {
    const auto prepared = prepare_run(options_of(c.args), dir / "unused.json");
    ASSERT_FALSE(prepared.ok()) << c.named;
    EXPECT_NE(prepared.error().find(c.named), std::string::npos) << prepared.error();
  }
  // A bad number from the file does not matter when the option replaces it.
  const auto replaced = prepare_run(
      options_of(with_url({"--config", (dir / "bad_number.json").string(), "--max-pages", "3"})), dir / "unused.json");
  EXPECT_TRUE(replaced.ok());
}

}  // namespace
}  // namespace skimrook::cli
