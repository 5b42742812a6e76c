/*
 * Turns the program's arguments into a run in two stages. Parsing checks the arguments by
 * themselves and fills a CliOptions, in which an unset optional leaves the choice to the
 * configuration. Preparing then takes a configuration, from a file, the built-in defaults or an
 * interrupted run's journal, lays the --set values into it, overlays the options on the fields'
 * texts and writes those texts back, so that the JSON, the request and the live settings agree.
 * Failures come back as Failure values with a text for the user; exceptions from reading and
 * checking the configuration are caught here and turned into the same.
 */
#include "cli_options.h"

#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "config_keys.h"
#include "config_manager.h"
#include "redis_client.h"
#include "run_journal.h"
#include "utf8.h"
#include "value_reading.h"

namespace skimrook::cli {
namespace {

namespace fs = std::filesystem;

// An on/off option and its opposite, and the member they set.
struct Switch {
  const char* on;
  const char* off;
  // Optional, so that an option left out stays distinct from its "off" form: --no-tor stores
  // false, no mention of it stores nothing.
  std::optional<bool> CliOptions::*member;
};
// One table serves the parser, the refusals under --resume and the overlay of the fields. A new
// row also needs its "on" spelling in kFieldOptions, or its value never reaches a field.
constexpr Switch kSwitches[] = {
    {"--follow-links", "--no-follow-links", &CliOptions::follow_links},
    {"--same-domain-only", "--any-domain", &CliOptions::same_domain_only},
    {"--tor", "--no-tor", &CliOptions::tor},
    {"--rotate", "--no-rotate", &CliOptions::rotate},
    {"--downloads", "--no-downloads", &CliOptions::downloads},
};

// The field each option fills, for the run's request and for an error's wording.
struct FieldOption {
  const char* option;
  const char* field;
};
// Switches are listed by their "on" spelling alone, since both spellings are handed on under it.
// An option without a row here is passed over silently when the fields are filled.
constexpr FieldOption kFieldOptions[] = {
    {"--url", "url_var"},
    {"--out", "output_dir_var"},
    {"--follow-links", "follow_links_var"},
    {"--same-domain-only", "same_domain_var"},
    {"--tor", "proxy_enabled_var"},
    {"--rotate", "rotate_var"},
    {"--downloads", "downloads_var"},
    {"--max-depth", "max_depth_var"},
    {"--max-pages", "max_pages_var"},
    {"--proxy", "proxy_var"},
};

// Reads --set's argument "SECTION.KEY=JSON".
Result<ConfigSetting> read_setting(std::string_view text) {
  // The first "=" splits, so the JSON may hold more of them. Without one, name is the whole text
  // and the test below refuses it.
  const auto equals = text.find('=');
  const std::string_view name = text.substr(0, equals);
  const auto dot = name.find('.');
  // Refused are "tor=1" (no dot), ".key=1" (empty section) and "tor.=1" (empty key). In "tor=1.5"
  // the dot belongs to the value and does not count. The first dot splits, so "a.b.c" means
  // section "a" and key "b.c".
  if (equals == std::string_view::npos || dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return Failure{"--set " + std::string(text) + ": expected SECTION.KEY=JSON"};
  }
  ConfigSetting setting{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)), Json()};
  // The label leaves out the value, so the password refusals below do not print it back.
  const std::string label = "--set " + std::string(name);
  if (setting.section == "tor" && setting.key == "password") {
    return Failure{label +
                   ": the Tor control password is taken only from the configuration file, never from the "
                   "command line, which other users of this machine can read"};
  }
  if (setting.section == "queue" && setting.key == "password") {
    return Failure{label +
                   ": the Redis password is taken only from the configuration file, never from the "
                   "command line, which other users of this machine can read"};
  }
  // The key is looked up before the value is parsed, so an argument wrong in both is reported for
  // its key.
  if (find_config_key(setting.section, setting.key) == nullptr) {
    return Failure{label + ": unknown configuration key"};
  }
  try {
    setting.value = parse_json(text.substr(equals + 1));
  } catch (const std::exception& e) {
    return Failure{label + ": the value is not JSON (a text needs its quotes): " + e.what()};
  }
  return setting;
}

// The error of a field whose text cannot be read: named by the option that gave it, else by its key.
std::string field_error(const RunField& field, const std::map<std::string, std::string>& from_option,
                        const std::string& where, const std::string& reason) {
  const auto given = from_option.find(field.name);
  if (given != from_option.end()) return given->second + ": " + reason;
  // Joining a null section to a string would be undefined behaviour; the caller skips fields
  // without a section before it gets here.
  return std::string(field.section) + "." + field.key + " in the configuration " + where + ": " + reason;
}

}  // namespace

std::string usage_text() {
  // A raw string: line breaks and quotes are printed as they stand, and the text ends at the first
  // closing parenthesis followed directly by a double quote, so the help must not contain that
  // pair.
  return R"(Usage: skimrook-run --url URL [options]
       skimrook-run --resume LOG [--config FILE] [--queue REDIS]
       skimrook-run --worker REDIS --out DIR [--config FILE] [--exit-when-idle]

Crawls a site from URL, captures each page in a headless browser, and writes the JSON run log, the
HTML report and the run's evidence, as a run from the window does. No display is needed.

Options (each left out takes its value from the configuration, as the window's field would):
  --url URL                   the start URL (required)
  --out DIR                   the Output Base Dir (default: the current directory)
  --config FILE               the configuration (default: .config.json beside the executable,
                              else the built-in defaults); it is read, never written
  --follow-links, --no-follow-links
  --same-domain-only, --any-domain
  --max-depth N, --max-pages N
                              whole numbers in plain decimal (010 is 10)
  --tor, --no-tor             send all traffic through the SOCKS proxy
  --proxy URL                 the SOCKS proxy (socks5://HOST:PORT)
  --rotate, --no-rotate       a new Tor identity before each page
  --downloads, --no-downloads download the files the pages link to
  --set SECTION.KEY=JSON      set a configuration key for this run; the value is JSON (a text
                              needs its quotes: --set 'output.log_dir="logs"'), read as the file's
                              value would be; tor.password only from the file
  --compare-with FILE         the earlier run's JSON log to compare this run with
  --resume LOG                go on with the interrupted run whose JSON log is LOG
                              (<base>/logs/run_<id>.json): its journal gives the start URL, the
                              Output Base Dir and the settings; only --config may come with it
  --queue REDIS               share the run with workers on other machines through the Redis
                              server at REDIS (redis://HOST:PORT[/DB]); this process crawls,
                              captures beside them and alone writes the run's files. With
                              --resume, goes on with a run that was shared
  --worker REDIS              serve the runs on REDIS whose marker is in --out (the same shared
                              folder as their coordinator's): capture pages and hand them in.
                              Only the Tor proxy and control port come from this machine's
                              configuration; the rest from the coordinator. SIGTERM hands the
                              pages in progress back and ends the worker
  --exit-when-idle            with --worker: end once no page is left to take
  --help, --version

The Redis password is queue.password in the configuration file only.

Standard output: the paths of the files the run wrote, one per line. Standard error: the Live
Log's lines, and on a terminal a progress line.
Exit status: 0 finished; 1 the run failed, found no page, captured none, or could not write a
file it owes (the log, the report, the archive, the hash list, the changes files, a time stamp
asked for); 2 usage or configuration error (nothing is created); 130 stopped by SIGINT, 143 by
SIGTERM. A second SIGINT ends the program at once. A worker: 0 when it ended idle or on a
signal, 1 when it could not start.
)";
}

// One pass reads and checks each argument; the rules between options follow after the loop, so
// they hold whatever the order of the arguments. --help and --version do not end the pass: a bad
// option after them is still a failure.
Result<CliOptions> parse_command_line(std::span<const std::string> args) {
  CliOptions options;
  // options.url is a plain string with no unset state, so the checks after the loop ask this flag
  // whether --url was given.
  bool has_url = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto equals = arg.find('=');
    // Only arguments that begin with "--" are split. Without "=", substr takes the whole argument.
    const std::string name = arg.starts_with("--") ? arg.substr(0, equals) : arg;
    std::optional<std::string> inline_value;
    // An empty text after "=" still counts as a value: "--out=" yields "" and does not reach for
    // the next argument.
    if (arg.starts_with("--") && equals != std::string::npos) inline_value = arg.substr(equals + 1);

    // An option's value: after "=", else the next argument.
    const auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 >= args.size()) return std::nullopt;
      // Moves the loop's own index, so the value is not read again as an option; call this at most
      // once for an option. The next argument is taken as it is, even if it begins with "--".
      return args[++i];
    };

    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name == "--version") {
      options.version = true;
      continue;
    }
    if (name == "--exit-when-idle") {
      if (inline_value) return Failure{name + " takes no value"};
      options.exit_when_idle = true;
      continue;
    }
    bool matched = false;
    for (const Switch& sw : kSwitches) {
      if (name == sw.on || name == sw.off) {
        if (inline_value) return Failure{name + " takes no value"};
        // True for the "on" spelling, false for the other. A repeated switch overwrites the
        // earlier one, so "--tor --no-tor" ends as false.
        options.*sw.member = name == sw.on;
        matched = true;
      }
    }
    if (matched) continue;

    // Settled before value() is called, so that an unknown option is reported as such and not as
    // one that lacks a value.
    const bool takes_value = name == "--url" || name == "--out" || name == "--config" || name == "--max-depth" ||
                             name == "--max-pages" || name == "--proxy" || name == "--set" ||
                             name == "--compare-with" || name == "--resume" || name == "--queue" || name == "--worker";
    if (!takes_value) {
      // A bare word is a stray argument; whatever starts with "-", even a lone "-", is called an
      // unknown option.
      if (!arg.starts_with("-")) return Failure{"unexpected argument: " + arg};
      return Failure{"unknown option: " + name};
    }
    const std::optional<std::string> given = value();
    if (!given) return Failure{name + " needs a value"};
    const std::string& text = *given;
    if (name == "--url") {
      // Trimming only decides whether there is anything to use; the text is stored with its
      // blanks.
      if (trim(text).empty()) return Failure{"--url: the start URL is empty"};
      options.url = text;
      has_url = true;
    } else if (name == "--out") {
      options.out = text;
    } else if (name == "--config") {
      if (text.empty()) return Failure{"--config: the file name is empty"};
      options.config_file = fs::path(text);
    } else if (name == "--max-depth" || name == "--max-pages") {
      // Only the form is checked at this point. The number later passes through its field's
      // conversion and the check of the whole configuration.
      const std::optional<long long> number = read_decimal(text);
      if (!number) return Failure{name + ": not a whole number in decimal: " + text};
      (name == "--max-depth" ? options.max_depth : options.max_pages) = *number;
    } else if (name == "--proxy") {
      if (const Result<void> usable = proxy_usable(text); !usable.ok()) return Failure{"--proxy: " + usable.error()};
      options.proxy = text;
    } else if (name == "--set") {
      Result<ConfigSetting> setting = read_setting(text);
      if (!setting.ok()) return Failure{setting.error()};
      options.settings.push_back(std::move(setting).value());
    } else if (name == "--compare-with") {
      if (text.empty()) return Failure{"--compare-with: the file name is empty"};
      options.compare_with = text;
    } else if (name == "--resume") {
      if (text.empty()) return Failure{"--resume: the file name is empty"};
      options.resume = fs::path(text);
    } else if (name == "--queue" || name == "--worker") {
      // Parsed only to refuse a bad URL early; the address is dropped and the text itself is
      // carried on to the request.
      const Result<RedisAddress> address = parse_redis_url(text);
      if (!address.ok()) return Failure{name + ": " + address.error()};
      (name == "--queue" ? options.queue : options.worker) = text;
    }
  }
  if (options.exit_when_idle && !options.worker) return Failure{"--exit-when-idle is for a worker (--worker)"};
  // Tested before --resume, so the two together get the worker's refusal. This branch returns
  // before the demand for --url, which a worker must not have.
  if (options.worker) {
    // A worker takes its runs from Redis: an option that would shape a run of its own is refused.
    const auto refuse = [](const char* option) {
      return Failure{std::string(option) +
                     " cannot be given with --worker: a worker's runs come from their coordinator"};
    };
    if (has_url) return refuse("--url");
    if (options.resume) return refuse("--resume");
    if (options.queue) return refuse("--queue");
    if (options.compare_with) return refuse("--compare-with");
    if (!options.out) return Failure{"--worker needs --out: the folder it shares with the runs' coordinators"};
    return options;
  }
  if (options.resume) {
    // The interrupted run's journal says what the run is; an option that would change it is refused.
    const auto refuse = [](const char* option, const char* what) {
      return Failure{std::string(option) + " cannot be given with --resume: the interrupted run's journal gives " +
                     what};
    };
    if (has_url) return refuse("--url", "the start URL");
    if (options.out) return refuse("--out", "the Output Base Dir");
    for (const Switch& sw : kSwitches) {
      // The test is whether the switch was given, so --no-tor is refused like --tor, and the
      // message names both. The temporary string lives until the full expression ends, after
      // refuse has copied it.
      if (options.*sw.member) return refuse((std::string(sw.on) + "/" + sw.off).c_str(), "the run's settings");
    }
    if (options.max_depth) return refuse("--max-depth", "the run's settings");
    if (options.max_pages) return refuse("--max-pages", "the run's settings");
    if (options.proxy) return refuse("--proxy", "the run's settings (the proxy comes from --config)");
    if (!options.settings.empty()) return refuse("--set", "the run's settings");
    if (options.compare_with) return refuse("--compare-with", "the run's settings");
    // --config and --queue are not refused above and stay in the options for prepare_run.
    return options;
  }
  // --help and --version excuse the missing URL only; the rules for --worker and --resume above
  // apply beside them too.
  if (!options.help && !options.version && !has_url) return Failure{"missing --url: the start URL is required"};
  return options;
}

namespace {

// The configuration a run is handed before the options: options.config_file, else
// `default_config_file` when it exists, else default_config(); `where` names it for errors.
Result<Json> load_config(const CliOptions& options, const fs::path& default_config_file, std::string& where) {
  Json config;
  std::error_code ec;
  // symlink_status does not follow a link, so a default file that is a broken link counts as
  // present and goes to read_config_file instead of being replaced by the defaults. A file named
  // by --config is not tested here and is read directly.
  if (!options.config_file && !fs::exists(fs::symlink_status(default_config_file, ec))) {
    config = default_config();
    where = "(the built-in defaults)";
  } else {
    const fs::path file = options.config_file.value_or(default_config_file);
    where = file.string();
    try {
      config = read_config_file(file);
    } catch (const std::exception& e) {
      return Failure{e.what()};
    }
  }
  // Valid JSON may still be a list or a number; the steps that follow index the configuration by
  // section name and need an object.
  if (!config.is_object()) return Failure{"the configuration " + where + " is not a JSON object"};
  return config;
}

// The keys that belong to the machine rather than to the run: a resumed run takes them from the
// machine's configuration, never from the journal (which keeps no password).
constexpr std::pair<const char*, const char*> kMachineKeys[] = {{"tor", "socks_proxy"},
                                                                {"tor", "control_host"},
                                                                {"tor", "control_port"},
                                                                {"tor", "password"},
                                                                {"queue", "password"}};

// Declared ahead because prepare_run calls it. Both unnamed namespace blocks are the same
// namespace, so the definition below matches.
Result<CliRun> prepare_from_config(const CliOptions& options, Json config, const std::string& where);

}  // namespace

// A worker and a new run use the loaded configuration as it is. A resumed run starts from the
// journal's and takes only the kMachineKeys from the loaded one.
Result<CliRun> prepare_run(const CliOptions& options, const fs::path& default_config_file) {
  std::string where;
  Result<Json> loaded = load_config(options, default_config_file, where);
  if (!loaded.ok()) return Failure{loaded.error()};
  Json config = std::move(loaded).value();
  if (options.worker) {
    Result<CliRun> prepared = prepare_from_config(options, std::move(config), where);
    if (!prepared.ok()) return prepared;
    CliRun run = std::move(prepared).value();
    // The worker's URL and idle flag are not among the fields, so they are put into the finished
    // request here, as the queue's URL is below.
    run.request.worker = *options.worker;
    run.request.exit_when_idle = options.exit_when_idle;
    return run;
  }
  if (!options.resume) {
    Result<CliRun> prepared = prepare_from_config(options, std::move(config), where);
    if (!prepared.ok() || !options.queue) return prepared;
    CliRun run = std::move(prepared).value();
    run.request.queue = *options.queue;
    return run;
  }

  // Made absolute, so the path kept in the request no longer depends on the current directory.
  const fs::path log = fs::absolute(*options.resume);
  Result<JournalState> resumable = resumable_run(log);
  if (!resumable.ok()) return Failure{"--resume: " + resumable.error()};
  const JournalState state = std::move(resumable).value();
  Json run_config = state.config.is_object() ? state.config : Json::object();
  for (const auto& [section, key] : kMachineKeys) {
    // Erased even when the machine's configuration lacks the key. Otherwise the journal's value,
    // say its tor.socks_proxy, would survive and be used on this machine.
    if (run_config.contains(section) && run_config[section].is_object()) run_config[section].erase(key);
    if (config.contains(section) && config[section].is_object() && config[section].contains(key)) {
      // A section is created, or replaced if it is not an object, only when there is a key to copy
      // into it.
      if (!run_config.contains(section) || !run_config[section].is_object()) run_config[section] = Json::object();
      run_config[section][key] = config[section][key];
    }
  }
  // The journal's start URL and base folder are set as if given by --url and --out, so they take
  // the same path through the fields. The parser has refused the other options that set fields, so
  // nothing else overrides the journal.
  CliOptions resumed = options;
  resumed.url = state.start_url;
  resumed.out = state.base;
  // The third argument completes error texts that read "the configuration ...", here "the
  // configuration of run X's journal".
  Result<CliRun> prepared =
      prepare_from_config(resumed, std::move(run_config), "of run " + state.run_id + "'s journal");
  if (!prepared.ok()) return prepared;
  CliRun run = std::move(prepared).value();
  run.request.resume_log = log.string();
  if (options.queue) run.request.queue = *options.queue;
  return run;
}

namespace {

// The order matters: --set values go in first, the fields' texts are read from the result, options
// replace texts, and the texts are written back before the whole is checked. So --max-pages 5
// beats a --set of the same key, wherever each stood on the command line.
Result<CliRun> prepare_from_config(const CliOptions& options, Json config, const std::string& where) {
  CliRun run;
  run.config = std::move(config);
  std::error_code ec;

  for (const ConfigSetting& setting : options.settings) {
    // Indexing adds a missing section as null, which the next line makes an object; a section that
    // is null in the file is treated alike. One holding, say, a number is refused rather than
    // overwritten.
    Json& section = run.config[setting.section];
    if (section.is_null()) section = Json::object();
    if (!section.is_object()) {
      return Failure{"--set " + setting.section + "." + setting.key + ": the \"" + setting.section +
                     "\" section of the configuration " + where + " is not an object"};
    }
    section[setting.key] = setting.value;
  }

  // Each field's text: the option given for it, else the configuration's value as the window
  // fills the field.
  try {
    check_field_sections(run.config, where);
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> from_option;  // field -> the option that set it
  for (const RunField& field : run_fields()) {
    // A field without a section has no key in the configuration; its text comes from an option or
    // stays empty.
    if (field.section == nullptr) continue;
    try {
      texts[field.name] = field_text_from_config(field, run.config, where);
    } catch (const std::exception& e) {
      return Failure{e.what()};
    }
  }
  // Replaces a field's text and records which option did it, so that field_error can blame the
  // option instead of the configuration key.
  const auto give = [&](const char* option, const std::string& text) {
    for (const FieldOption& entry : kFieldOptions) {
      // One side must be a string_view: comparing two const char* would compare addresses, not
      // letters.
      if (std::string_view(option) == entry.option) {
        texts[entry.field] = text;
        from_option[entry.field] = option;
      }
    }
  };
  give("--url", options.url);
  // Handed on even when --out is absent, so the output folder's text comes from the options alone
  // and is "" by default. The URL is treated the same way and is "" for a worker.
  give("--out", options.out.value_or(""));
  for (const Switch& sw : kSwitches) {
    // --no-tor arrives as give("--tor", "0") and sets proxy_enabled_var to "0"; a switch left out
    // keeps the configuration's text.
    if (options.*sw.member) give(sw.on, *(options.*sw.member) ? "1" : "0");
  }
  // The number in decimal, which the field's own reading takes as it is.
  if (options.max_depth) give("--max-depth", std::to_string(*options.max_depth));
  if (options.max_pages) give("--max-pages", std::to_string(*options.max_pages));
  if (options.proxy) give("--proxy", *options.proxy);

  // Start Run copies the fields into the configuration before the run reads it; so does this run,
  // in memory only.
  for (const RunField& field : run_fields()) {
    // Indexing the map gives "" for a field that neither the configuration nor an option has
    // filled.
    const std::string& text = texts[field.name];
    // Added before the section test, so fields without a key reach the request as well. The stored
    // pointer outlives this loop, so run_fields() must refer to storage that lasts as long as the
    // CliRun.
    run.fields.emplace_back(&field, text);
    if (field.section == nullptr) continue;
    try {
      run.config[field.section][field.key] = field_config_value(field, text);
    } catch (const std::exception& e) {
      return Failure{field_error(field, from_option, where, e.what())};
    }
  }
  try {
    // Checked last, on the values the run will really use, which include --set keys that no field
    // covers.
    check_config(run.config, where);
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }

  for (const auto& [field, text] : run.fields) set_request_field(*field, text, run.request);
  if (options.compare_with) {
    // With the error code this does not throw: a path that cannot be examined counts as no file,
    // and so does a directory.
    if (!fs::is_regular_file(*options.compare_with, ec)) {
      return Failure{"--compare-with: no such file: " + *options.compare_with};
    }
    run.request.compare_with = *options.compare_with;
  }
  return run;
}

}  // namespace

void fill_live_settings(const CliRun& run, LiveSettings& live) {
  // Uses the same texts as the request, so both start out equal. The main program calls this
  // before it starts the session.
  for (const auto& [field, text] : run.fields) set_live_field(*field, text, live);
}

}  // namespace skimrook::cli
