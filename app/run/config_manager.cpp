#include "config_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "file_io.h"
#include "unique_fd.h"

namespace skimrook {
namespace {

// The temporary file of a save: removed on every way out unless it has been renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view what, int err) {
  throw std::runtime_error("Cannot save configuration file " + path.string() + ": " + std::string(what) + ": " +
                           std::strerror(err));
}

std::string read_whole_file(const std::filesystem::path& path) {
  const auto fail_read = [&](int err) {
    throw std::runtime_error("Cannot read configuration file " + path.string() + ": " + std::strerror(err));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_read(errno);
  std::string text;
  if (!read_to_end(fd.get(), text)) fail_read(errno);
  return text;
}

}  // namespace

std::filesystem::path app_dir() { return std::filesystem::canonical("/proc/self/exe").parent_path(); }

std::filesystem::path config_path() { return app_dir() / ".config.json"; }

Config default_config() {
  Config cfg = Json::object();

  Json& tor = cfg["tor"] = Json::object();
  tor["enabled"] = true;
  tor["rotate_before_each_page"] = false;
  tor["socks_proxy"] = "socks5://127.0.0.1:9050";
  tor["control_host"] = "127.0.0.1";
  tor["control_port"] = 9051;
  tor["password"] = "";

  Json& browser = cfg["browser"] = Json::object();
  browser["headless"] = true;
  browser["timeout_ms"] = 30000;
  browser["wait_until"] = "networkidle";
  browser["user_agent"] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36";
  browser["viewport_width"] = 1440;
  browser["min_height"] = 900;
  browser["max_height"] = 20000;
  browser["device_scale_factor"] = 1.0;
  browser["ignore_https_errors"] = true;
  browser["settle_delay_ms"] = 1500;
  browser["scroll_step_px"] = 800;
  browser["scroll_delay_ms"] = 100;

  Json& crawl = cfg["crawl"] = Json::object();
  crawl["follow_links"] = false;
  crawl["max_depth"] = 1;
  crawl["same_domain_only"] = true;
  crawl["include_querystring_variants"] = false;
  crawl["max_pages"] = 25;

  Json& downloads = cfg["downloads"] = Json::object();
  downloads["enabled"] = false;
  downloads["save_dir"] = "downloads";
  downloads["allowed_extensions"] = Json::array({".pdf", ".zip", ".jpg", ".jpeg", ".png", ".gif", ".svg", ".js", ".css",
                                                 ".txt", ".json", ".xml", ".doc", ".docx"});

  Json& output = cfg["output"] = Json::object();
  output["screenshot_dir"] = "screenshots";
  output["log_dir"] = "logs";
  output["report_dir"] = "reports";
  return cfg;
}

Config load_config() { return load_config(config_path()); }

Config load_config(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::runtime_error("Cannot read configuration file " + path.string() + ": " + ec.message());
  }
  if (!std::filesystem::exists(status)) {
    Config cfg = default_config();
    save_config(cfg, path);
    return cfg;
  }
  return read_config_file(path);
}

Config read_config_file(const std::filesystem::path& path) {
  const std::string text = read_whole_file(path);
  try {
    return parse_json(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("Invalid configuration file " + path.string() + ": " + e.what());
  }
}

void save_config(const Config& cfg) { save_config(cfg, config_path()); }

void save_config(const Config& cfg, const std::filesystem::path& path) {
  // A symbolic link stays a link: its target is the file that gets replaced.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) fail(path, "resolving the link", ec.value());
  }
  const std::string text = dump_json(cfg);

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Write beside the target and rename over it, so that a crash or a full disk part-way leaves
  // the old file whole; the temporary file is owner-only from its creation on, as the password
  // it may hold must never be readable by others, not even briefly.
  std::string tmpl = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    fail(path, "creating a temporary file in " + dir.string(), err);
  }
  TempFile temp(tmpl);
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) fail(path, "setting permissions", errno);

  if (!write_all(fd.get(), text)) fail(path, "writing", errno);
  if (::fsync(fd.get()) != 0) fail(path, "flushing", errno);
  if (fd.close() != 0) fail(path, "closing", errno);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) fail(path, "replacing the file", errno);
  temp.release();

  // Make the rename itself durable. The new file is already in place, so a failure here is not
  // reported: the save has happened as far as every reader can tell.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
}

}  // namespace skimrook
