#pragma once
// The command line of skimrook-run, read into a typed result, and what the run takes from it and
// from the configuration file. No toolkit; any thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json_style.h"
#include "live_settings.h"
#include "result.h"
#include "run_fields.h"
#include "run_request.h"

namespace skimrook::cli {

// One --set SECTION.KEY=JSON.
struct ConfigSetting {
  std::string section;
  std::string key;
  Json value;
};

// The options as given; an option left out is empty and the configuration decides.
struct CliOptions {
  bool help = false;
  bool version = false;
  std::optional<std::filesystem::path> config_file;
  std::string url;
  std::optional<std::string> out;
  std::optional<bool> follow_links;
  std::optional<bool> same_domain_only;
  std::optional<bool> tor;
  std::optional<bool> rotate;
  std::optional<bool> downloads;
  std::optional<long long> max_depth;  // plain decimal (read_decimal): 010 is 10
  std::optional<long long> max_pages;
  std::optional<std::string> proxy;
  std::vector<ConfigSetting> settings;  // in the order given; a later one wins
  std::optional<std::string> compare_with;
  // The JSON log of an interrupted run to go on with; its journal gives the start URL, the
  // Output Base Dir and the run's settings, so no option but --config may come with it.
  std::optional<std::filesystem::path> resume;
  // The run is shared through the Redis server at this URL; this process coordinates it.
  std::optional<std::string> queue;
  // This process is a worker of the runs on the Redis server at this URL.
  std::optional<std::string> worker;
  bool exit_when_idle = false;
};

// Reads the arguments after the program's name. Options take their value as the next argument or
// after "=" (--max-pages 5, --max-pages=5); a later option overrides an earlier one, except --set,
// which adds up. Each value is checked as it is read: numbers in plain decimal (read_decimal; the
// window's Tcl rule is for its fields), the proxy as the run reads it, --set's key against the
// known keys (never tor.password) and its value as JSON.
// --url is required unless --help, --version or --resume is given; --resume takes no option that
// shapes the run (only --config, for the machine's own settings). A failure is a usage error: the
// run does not start and nothing is created; its reason names the option at fault.
[[nodiscard]] Result<CliOptions> parse_command_line(std::span<const std::string> args);

// The text --help prints.
[[nodiscard]] std::string usage_text();

// What a run from the command line is handed: the configuration as Start Run would leave it in
// memory (the --set values, then the fields copied in as Save Config copies them), the request,
// and each field's text for the live settings.
struct CliRun {
  Json config;
  RunRequest request;
  std::vector<std::pair<const RunField*, std::string>> fields;  // every field and its text
};

// The run that `options` ask for. The configuration is options.config_file, else
// `default_config_file` when it exists, else default_config(); it is read and never written. Every
// field takes the option given for it, else its value from the configuration as the window fills
// it; then the whole configuration is checked as a run reads it (check_config) and --compare-with
// must name a file. Any failure is a usage error, as for parse_command_line, naming the option or
// the configuration key at fault.
// With --resume, the configuration is the interrupted run's, from its journal, with the machine's
// own settings (the Tor proxy and control port and its password) from the configuration file, and
// the fields are filled from it; a run that cannot be resumed is a usage error saying why.
[[nodiscard]] Result<CliRun> prepare_run(const CliOptions& options, const std::filesystem::path& default_config_file);

// Hands the fields' texts to the live settings (the boxes a run reads again while it runs).
void fill_live_settings(const CliRun& run, LiveSettings& live);

}  // namespace skimrook::cli
