#include "config_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_fixtures.h"

namespace fs = std::filesystem;
using skimrook::Config;
using skimrook::Json;
using skimrook::test::read_text;
using skimrook::test::TempDir;
using skimrook::test::write_text;

namespace {

// What a first start writes into an empty folder, byte for byte (no final line break).
const std::string kDefaultText = R"({
  "tor": {
    "enabled": true,
    "rotate_before_each_page": false,
    "socks_proxy": "socks5://127.0.0.1:9050",
    "control_host": "127.0.0.1",
    "control_port": 9051,
    "password": ""
  },
  "browser": {
    "headless": true,
    "timeout_ms": 30000,
    "wait_until": "networkidle",
    "user_agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36",
    "viewport_width": 1440,
    "min_height": 900,
    "max_height": 20000,
    "device_scale_factor": 1.0,
    "ignore_https_errors": true,
    "settle_delay_ms": 1500,
    "scroll_step_px": 800,
    "scroll_delay_ms": 100
  },
  "crawl": {
    "follow_links": false,
    "max_depth": 1,
    "same_domain_only": true,
    "include_querystring_variants": false,
    "max_pages": 25
  },
  "downloads": {
    "enabled": false,
    "save_dir": "downloads",
    "allowed_extensions": [
      ".pdf",
      ".zip",
      ".jpg",
      ".jpeg",
      ".png",
      ".gif",
      ".svg",
      ".js",
      ".css",
      ".txt",
      ".json",
      ".xml",
      ".doc",
      ".docx"
    ]
  },
  "output": {
    "screenshot_dir": "screenshots",
    "log_dir": "logs",
    "report_dir": "reports"
  }
})";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigManager, FirstStartWritesTheDefaultsByteForByte) {
  TempDir tmp;
  const fs::path path = tmp / ".config.json";
  const Config cfg = skimrook::load_config(path);
  EXPECT_EQ(read_text(path), kDefaultText);
  EXPECT_EQ(skimrook::dump_json(cfg), kDefaultText);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{".config.json"});
  // the second start reads what the first wrote
  EXPECT_EQ(skimrook::dump_json(skimrook::load_config(path)), kDefaultText);
}

TEST(ConfigManager, DefaultsAreAFreshDocumentEachCall) {
  Config a = skimrook::default_config();
  a["tor"]["password"] = "changed";
  a.erase("output");
  EXPECT_EQ(skimrook::dump_json(skimrook::default_config()), kDefaultText);
  EXPECT_EQ(skimrook::default_config()["downloads"]["allowed_extensions"].size(), 14u);
  EXPECT_TRUE(skimrook::default_config()["browser"]["device_scale_factor"].is_number_float());
}

TEST(ConfigManager, PathsFollowTheExecutable) {
  const fs::path dir = skimrook::app_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_EQ(dir, fs::canonical("/proc/self/exe").parent_path());
  EXPECT_EQ(skimrook::config_path(), dir / ".config.json");
}

TEST(ConfigManager, UnknownKeysAndOrderSurviveASave) {
  TempDir tmp;
  const fs::path path = tmp / ".config.json";
  write_text(path, R"({"output": {"log_dir": "L", "x_extra": [1, 2.50, {"deep": null}]},
    "tor": {"password": "old", "enabled": false, "mystery": 1e2},
    "zzz": {}, "browser": {}, "crawl": {}, "downloads": {"allowed_extensions": []}})");
  Config cfg = skimrook::load_config(path);
  cfg["tor"]["password"] = "caf\xC3\xA9";  // stored escaped
  cfg["tor"]["control_port"] = 9151;       // a key the file lacked goes to the end of its section
  skimrook::save_config(cfg, path);
  EXPECT_EQ(read_text(path), R"({
  "output": {
    "log_dir": "L",
    "x_extra": [
      1,
      2.5,
      {
        "deep": null
      }
    ]
  },
  "tor": {
    "password": "caf\u00e9",
    "enabled": false,
    "mystery": 100.0,
    "control_port": 9151
  },
  "zzz": {},
  "browser": {},
  "crawl": {},
  "downloads": {
    "allowed_extensions": []
  }
})");
  EXPECT_EQ(skimrook::load_config(path), cfg);
}

TEST(ConfigManager, SavedFileIsOwnerOnlyEvenWhenItWasWider) {
  TempDir tmp;
  const fs::path path = tmp / ".config.json";
  write_text(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Config cfg = skimrook::load_config(path);
  cfg["tor"] = Json::object();
  cfg["tor"]["password"] = "secret";
  skimrook::save_config(cfg, path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_text(path), "{\n  \"tor\": {\n    \"password\": \"secret\"\n  }\n}");
}

TEST(ConfigManager, LinkedFileIsReplacedBehindItsLink) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  write_text(tmp / "real/settings.json", "{}");
  fs::create_symlink(tmp / "real/settings.json", tmp / ".config.json");
  skimrook::save_config(skimrook::default_config(), tmp / ".config.json");
  EXPECT_TRUE(fs::is_symlink(tmp / ".config.json"));
  EXPECT_EQ(read_text(tmp / "real/settings.json"), kDefaultText);
  EXPECT_EQ(names_in(tmp / "real"), std::vector<std::string>{"settings.json"});
}

// Saves the defaults to `path`; 0 when the save threw a runtime_error naming the path, 1 when it
// succeeded, 2 on anything else.
int save_outcome(const fs::path& path) {
  try {
    skimrook::save_config(skimrook::default_config(), path);
    return 1;
  } catch (const std::runtime_error& e) {
    return std::string(e.what()).find(path.string()) != std::string::npos ? 0 : 2;
  } catch (...) {
    return 2;
  }
}

TEST(ConfigManager, SaveIntoReadOnlyFolderFailsAndKeepsTheOldFile) {
  TempDir tmp;
  const fs::path dir = tmp / "ro";
  fs::create_directory(dir);
  const fs::path path = dir / ".config.json";
  write_text(path, "{\"old\": true}");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  int outcome = 0;
  if (::geteuid() == 0) {
    // The superuser writes into read-only folders; save as an ordinary user in a child instead.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(save_outcome(path));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    outcome = WEXITSTATUS(status);
  } else {
    outcome = save_outcome(path);
  }
  EXPECT_EQ(outcome, 0);
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(read_text(path), "{\"old\": true}");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{".config.json"});
}

// Limits the size of files this process may write, as a full disk would; SIGXFSZ is ignored so
// that the write fails with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(ConfigManager, SaveThatFailsPartWayKeepsTheOldFileWhole) {
  TempDir tmp;
  const fs::path path = tmp / ".config.json";
  const std::string old_text = "{\"tor\": {\"password\": \"keep\"}}";
  write_text(path, old_text);
  {
    FileSizeLimit limit(64);
    try {
      skimrook::save_config(skimrook::default_config(), path);
      ADD_FAILURE() << "save succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_text(path), old_text);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{".config.json"});
  EXPECT_NO_THROW((void)skimrook::load_config(path));
}

// A real file system that fills up: a tmpfs of a few pages, mounted for the test (needs the right
// to mount, which the CI machine's root has).
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& where, const std::string& options) : where_(where) {
    fs::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `bytes` into a new file, as far as the file system lets it; returns what was written.
std::size_t fill(const fs::path& file, std::size_t bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const std::string block(4096, 'f');
  std::size_t written = 0;
  while (written < bytes) {
    const ssize_t n = ::write(fd, block.data(), std::min(block.size(), bytes - written));
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written;
}

TEST(ConfigManager, FullDiskNeverLeavesABrokenFile) {
  TempDir tmp;
  const fs::path mnt = tmp / "small";
  SmallTmpfs tmpfs(mnt, "size=64k,nr_inodes=8,mode=0700");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  const fs::path path = mnt / ".config.json";

  Config old_cfg = skimrook::default_config();
  old_cfg["which"] = "old";
  skimrook::save_config(old_cfg, path);
  const std::string old_text = read_text(path);

  struct Case {
    const char* name;
    std::size_t free_bytes;  // room left on the disk before the save
    std::size_t padding;     // size of the new document's extra text
  };
  const std::vector<Case> cases = {
      {"no room at all", 0, 1000},
      {"room for part of the new file", 2 * 4096, 20'000},
      {"room for all but the last page", 8 * 4096, 8 * 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fill the disk, then free exactly the room the case asks for.
    const fs::path filler = mnt / "filler";
    (void)fill(filler, 1 << 20);
    if (c.free_bytes > 0) fs::resize_file(filler, fs::file_size(filler) - c.free_bytes);
    Config new_cfg = skimrook::default_config();
    new_cfg["which"] = "new";
    new_cfg["padding"] = std::string(c.padding, 'n');
    try {
      skimrook::save_config(new_cfg, path);
      ADD_FAILURE() << "save succeeded on a full disk";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(path), old_text);
    EXPECT_EQ(skimrook::load_config(path)["which"], "old");
    EXPECT_EQ(names_in(mnt), (std::vector<std::string>{".config.json", "filler"}));
    fs::remove(filler);
  }

  // With room again the same save goes through.
  Config new_cfg = skimrook::default_config();
  new_cfg["which"] = "new";
  new_cfg["padding"] = std::string(20'000, 'n');
  skimrook::save_config(new_cfg, path);
  EXPECT_EQ(skimrook::load_config(path), new_cfg);

  // No inode left for the temporary file: the save fails before touching anything.
  int made = 0;
  for (; made < 100; ++made) {
    const int fd = ::open((mnt / ("i" + std::to_string(made))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  ASSERT_LT(made, 100) << "the inode limit did not hold";
  const std::string kept = read_text(path);
  EXPECT_THROW(skimrook::save_config(old_cfg, path), std::runtime_error);
  EXPECT_EQ(read_text(path), kept);
}

// Kills a process that saves over and over, at moments spread across its saves. Whenever it dies,
// the file holds one complete document: the first one or either of those being saved. A kill shows
// something only when it lands inside a save, so each saver is killed at a random moment after it
// has begun saving (its first temporary file has appeared), and savers are started and killed until
// enough kills have landed inside a save. (A delay counted from the saver's start would end every
// saver of a slow build, such as a sanitizer's, before its first save.)
TEST(ConfigManager, KillInTheMiddleOfSavesLeavesAWholeFile) {
  TempDir tmp;
  const fs::path path = tmp / ".config.json";
  Config first = skimrook::default_config();
  first["which"] = "first";
  skimrook::save_config(first, path);
  constexpr std::size_t kPadding = 2 << 20;  // a save takes long enough to be hit part-way
  const auto saving = [&] {
    for (const auto& name : names_in(tmp.path())) {
      if (name.starts_with(".config.json.tmp-")) return true;
    }
    return false;
  };

  std::mt19937 rng(7331);
  int killed_mid_save = 0;
  constexpr int kKills = 40;        // at least this many kills,
  constexpr int kInsideWanted = 5;  // at least this many of them inside a save,
  constexpr int kMostKills = 2000;  // and no more than this many (a hang guard)
  int k = 0;
  for (; k < kMostKills && (k < kKills || killed_mid_save < kInsideWanted); ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string saver = SKIMROOK_BINARY_DIR "/tests/config_saver";
      const std::string padding = std::to_string(kPadding);
      execl(saver.c_str(), saver.c_str(), path.c_str(), padding.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const bool began = skimrook::test::wait_until(saving, std::chrono::seconds(60), std::chrono::milliseconds(1));
    if (began) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(rng)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(began) << "hang guard: the saver never began a save";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself, status " << status;

    Config found;
    ASSERT_NO_THROW(found = skimrook::load_config(path)) << "after kill " << k;
    const std::string which = found.value("which", "");
    ASSERT_TRUE(which == "first" || which == "A" || which == "B") << which;
    if (which != "first") {
      const std::string padding = found["padding"].get<std::string>();
      EXPECT_EQ(padding, std::string(kPadding, which == "A" ? 'a' : 'b'));
    }
    EXPECT_EQ(mode_of(path), 0600u);
    // A save cut short leaves its temporary file behind; count those to show the kills landed
    // inside saves, then clear them.
    for (const auto& name : names_in(tmp.path())) {
      if (name == ".config.json") continue;
      EXPECT_TRUE(name.starts_with(".config.json.tmp-")) << name;
      ++killed_mid_save;
      fs::remove(tmp / name);
    }
  }
  std::cout << k << " kills, " << killed_mid_save << " inside a save\n";
  EXPECT_GE(killed_mid_save, kInsideWanted);
}

TEST(ConfigManager, MissingFileInUnwritableSpotFails) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  // the "folder" is a plain file, so nothing can be created there whatever the rights
  EXPECT_THROW((void)skimrook::load_config(tmp / "file/.config.json"), std::runtime_error);
}

TEST(ConfigManager, EmptyObjectIsReadAsItIs) {
  TempDir tmp;
  const fs::path path = tmp / ".config.json";
  write_text(path, "{}");
  const Config cfg = skimrook::load_config(path);
  EXPECT_TRUE(cfg.is_object());
  EXPECT_TRUE(cfg.empty());
  EXPECT_EQ(read_text(path), "{}");
}

TEST(ConfigManager, BadFilesAreRejectedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"invalid UTF-8", "{\"tor\": \"\xC3\x28\"}", "UTF-8"},
      {"not JSON", "tor = 1", "invalid JSON"},
      {"truncated", "{\"tor\": {", "invalid JSON"},
      {"empty file", "", "invalid JSON"},
      {"trailing garbage", "{} {}", "invalid JSON"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path path = tmp / ".config.json";
    write_text(path, c.text);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    try {
      (void)skimrook::load_config(path);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path.string()), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.message_part), std::string::npos) << c.name << ": " << what;
    }
    EXPECT_EQ(read_text(path), c.text) << c.name;
    EXPECT_EQ(mode_of(path), 0644u) << c.name;
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{".config.json"}) << c.name;
  }
}

TEST(ConfigManager, UnreadableFileIsRejected) {
  TempDir tmp;
  fs::create_directory(tmp / ".config.json");  // a folder where the file should be
  try {
    (void)skimrook::load_config(tmp / ".config.json");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot read"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(tmp / ".config.json"));
}

}  // namespace
