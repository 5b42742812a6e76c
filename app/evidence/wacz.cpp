#include "wacz.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "cdxj.h"
#include "file_io.h"
#include "json_style.h"
#include "line_sort.h"
#include "sha256.h"
#include "unique_fd.h"
#include "warc.h"
#include "warc_reader.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = 256 * 1024;
constexpr int kMaxNameCounter = 100000;
constexpr std::string_view kPackageFile = "package.wacz";

// A path that reaches the file open as `fd` (or `name` inside the folder open as `fd`) through the
// descriptor itself, so that nobody can send it elsewhere by renaming or replacing something on
// the way.
std::string path_through_fd(int fd, std::string_view name = {}) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!name.empty()) path += "/" + std::string(name);
  return path;
}

// A folder made afresh (never one that was there) inside the output folder, with everything in
// it removed when the object goes away.
class PrivateFolder {
 public:
  explicit PrivateFolder(const OutputFolder& parent) : parent_(parent) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      name_ = ".wacz." + new_warc_record_id().substr(10, 8) + ".part";
      if (::mkdirat(parent_.fd(), name_.c_str(), 0700) == 0) break;
      if (errno != EEXIST) fail("Cannot create folder");
      name_.clear();
    }
    if (name_.empty()) fail("Cannot create folder");
    fd_ = UniqueFd(::openat(parent_.fd(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd_.get() < 0) {
      ::unlinkat(parent_.fd(), name_.c_str(), AT_REMOVEDIR);
      fail("Cannot open folder");
    }
  }

  ~PrivateFolder() {
    // Whatever libzip left (its temporary file after a failure), then the folder itself.
    if (DIR* dir = ::fdopendir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0))) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        ::unlinkat(fd_.get(), entry->d_name, 0);
      }
      ::closedir(dir);
    }
    fd_.reset();
    ::unlinkat(parent_.fd(), name_.c_str(), AT_REMOVEDIR);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " " + (parent_.path() / name_).string() + ": " + errno_text());
  }

  const OutputFolder& parent_;
  std::string name_;
  UniqueFd fd_;
};

// A WARC file held open, with what the package says about it.
struct WarcSource {
  UniqueFd fd;
  std::string entry;  // its path inside the package
  long long bytes = 0;
  std::string sha256;
  unsigned long crc = 0;
};

// Opens a WARC and reads it once, for the package's hash, for the ZIP's CRC-32 (checked against the
// entry that libzip writes from a later read) and for what the index needs of its requests.
WarcSource open_warc(const fs::path& path, std::string entry, CdxjRequests& requests) {
  const std::string shown = path.string();
  WarcSource source;
  source.entry = std::move(entry);
  source.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.fd.get() < 0) throw std::runtime_error("Cannot read " + shown + ": " + errno_text());
  struct stat st {};
  if (::fstat(source.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error("Cannot read " + shown + ": not a regular file");
  }
  std::vector<char> buffer(kChunk);
  Sha256 hash;
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto read = [&](char* out, std::size_t size) -> std::size_t {
    buffer.resize(std::min(size, kChunk));
    const std::size_t n = read_some(source.fd.get(), buffer, shown);
    hash.update(std::string_view(buffer.data(), n));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    source.bytes += static_cast<long long>(n);
    if (out != nullptr) std::copy_n(buffer.data(), n, out);
    return n;
  };
  (void)visit_warc_stream(read, [&requests](const WarcRecordInfo& record) { requests.add(record); });
  // The scan ends at the last whole record; the package holds the whole file.
  while (read(nullptr, kChunk) > 0) {
  }
  requests.finish();
  source.sha256 = hash.hex_digest();
  source.crc = crc;
  return source;
}

// Reads the WARC a second time, as far as it was hashed, for the index's lines.
void index_warc(const WarcSource& source, const CdxjRequests& requests, const std::string& shown, LineSorter& index) {
  if (::lseek(source.fd.get(), 0, SEEK_SET) != 0)
    throw std::runtime_error("Cannot read " + shown + ": " + errno_text());
  std::vector<char> buffer(kChunk);
  long long left = source.bytes;
  const auto read = [&](char* out, std::size_t size) -> std::size_t {
    buffer.resize(static_cast<std::size_t>(std::min<long long>(static_cast<long long>(size), left)));
    if (buffer.empty()) return 0;
    const std::size_t n = read_some(source.fd.get(), buffer, shown);
    if (n == 0)
      throw std::runtime_error("Cannot write the package of " + shown + ": it became shorter while it was packed");
    std::copy_n(buffer.data(), n, out);
    left -= static_cast<long long>(n);
    return n;
  };
  CdxjLineMaker maker(requests, source.entry, [&index](std::string line) { index.add(std::move(line)); });
  const auto changed = [&shown](const std::exception& e) {
    return std::runtime_error("Cannot write the package of " + shown + ": " + e.what());
  };
  (void)visit_warc_stream(read, [&](const WarcRecordInfo& record) {
    try {
      maker.add(record);
    } catch (const std::runtime_error& e) {
      throw changed(e);
    }
  });
  try {
    maker.finish();
  } catch (const std::runtime_error& e) {
    throw changed(e);
  }
}

std::string warc_entry_name(std::size_t i) {
  return i == 0 ? "data.warc.gz" : "data-" + std::to_string(i + 1) + ".warc.gz";
}

// A value on one line: a scalar as the house style writes it, a list with ", " between its items.
std::string one_line(const Json& value) {
  if (!value.is_array()) return dump_json(value);
  std::string out = "[";
  for (const Json& item : value) {
    if (out.size() > 1) out += ", ";
    out += one_line(item);
  }
  return out + "]";
}

// One JSON object on one line, in the layout the WACZ tools write: `{"key": "value", ...}`.
std::string json_line(const std::vector<std::pair<std::string, Json>>& fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ", ";
    out += dump_json(Json(key)) + ": " + one_line(value);
  }
  return out + "}";
}

// pages/pages.jsonl, line by line.
void write_pages_jsonl(const std::vector<WaczPage>& pages, const std::function<void(std::string_view)>& out) {
  out(json_line({{"format", "json-pages-1.0"}, {"id", "pages"}, {"title", "All Pages"}}) + "\n");
  for (const auto& page : pages) {
    const std::string id = new_warc_record_id().substr(10, 36);
    std::vector<std::pair<std::string, Json>> fields = {
        {"id", id}, {"url", page.url}, {"ts", page.ts}, {"title", page.title}};
    // Keys of our own beside the format's: the page's HTTP status and the verdict on its completeness.
    if (const auto& verdict = page.completeness) {
      if (verdict->http_status) fields.emplace_back("status", *verdict->http_status);
      fields.emplace_back("complete", verdict->complete());
      if (!verdict->complete()) fields.emplace_back("incomplete_reasons", incompleteness_reasons(*verdict));
    }
    out(json_line(fields) + "\n");
  }
}

// A text entry of the package written to an unnamed file of the private folder as it is made, with
// its size and hash, so that neither the index nor the page list is ever held whole.
struct WorkingFile {
  UniqueFd fd;
  long long bytes = 0;
  std::string sha256;
};

WorkingFile working_file(int dir_fd, const std::string& shown,
                         const std::function<void(const std::function<void(std::string_view)>&)>& fill) {
  WorkingFile file;
  file.fd = unnamed_file(dir_fd, shown);
  Sha256 hash;
  std::string piece;
  const auto flush = [&] {
    if (!write_all(file.fd.get(), piece)) throw std::runtime_error("Cannot write " + shown + ": " + errno_text());
    piece.clear();
  };
  fill([&](std::string_view bytes) {
    hash.update(bytes);
    file.bytes += static_cast<long long>(bytes.size());
    piece.append(bytes);
    if (piece.size() >= kChunk) flush();
  });
  flush();
  file.sha256 = hash.hex_digest();
  return file;
}

struct ZipDiscard {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

std::string zip_error_text(zip_t* zip) { return zip_strerror(zip); }

int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), flags));
}

// Moves the finished package to the first free numbered name, never replacing anything.
std::string place_package(const PrivateFolder& private_folder, const OutputFolder& folder, std::string_view name) {
  const std::string from(kPackageFile);
  for (int n = 1; n <= kMaxNameCounter; ++n) {
    const std::string candidate = numbered_name(name, n);
    if (rename_at(private_folder.fd(), from, folder.fd(), candidate, RENAME_NOREPLACE) == 0) return candidate;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a hard link fails the same way on a taken name.
      if (::linkat(private_folder.fd(), from.c_str(), folder.fd(), candidate.c_str(), 0) == 0) return candidate;
    }
    if (errno != EEXIST) {
      throw std::runtime_error("Cannot save " + (folder.path() / candidate).string() + ": " + errno_text());
    }
  }
  throw std::runtime_error("Cannot save " + (folder.path() / std::string(name)).string() +
                           ": the name is taken (an earlier file is never replaced)");
}

// Reads the finished package back: every WARC entry must be the bytes that were hashed.
void check_package(const std::string& path, const std::vector<WarcSource>& warcs, const std::string& shown) {
  int error = 0;
  ZipHandle zip(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) throw std::runtime_error("Cannot read back " + shown + ": libzip error " + std::to_string(error));
  for (const auto& warc : warcs) {
    const std::string entry = "archive/" + warc.entry;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip.get(), entry.c_str(), 0, &st) != 0 || st.size != static_cast<zip_uint64_t>(warc.bytes) ||
        st.crc != static_cast<zip_uint32_t>(warc.crc) || st.comp_method != ZIP_CM_STORE) {
      throw std::runtime_error("Cannot write " + shown + ": " + entry +
                               " is not the file that was hashed (it changed)");
    }
  }
}

}  // namespace

std::string write_wacz(const OutputFolder& folder, std::string_view name, const WaczInput& input) {
  const std::string shown = (folder.path() / std::string(name)).string();
  if (input.warcs.empty()) throw std::runtime_error("Cannot write " + shown + ": no WARC file to package");

  // Everything made along the way (the package, the index's sorted batches, the index and the page
  // list) goes in a folder of its own.
  const PrivateFolder private_folder(folder);
  std::vector<WarcSource> warcs;
  LineSorter index(private_folder.fd(), shown);
  for (std::size_t i = 0; i < input.warcs.size(); ++i) {
    // The index is read through the same open file as the hash: a first pass that hashes it and
    // notes its requests, a second that makes its lines.
    CdxjRequests requests;
    warcs.push_back(open_warc(input.warcs[i], warc_entry_name(i), requests));
    index_warc(warcs.back(), requests, input.warcs[i].string(), index);
  }
  const WorkingFile cdxj = working_file(private_folder.fd(), shown, [&](const auto& out) { index.finish(out); });
  const WorkingFile pages =
      working_file(private_folder.fd(), shown, [&](const auto& out) { write_pages_jsonl(input.pages, out); });

  Json resources = Json::array();
  const auto add_resource = [&resources](const std::string& path, long long bytes, const std::string& sha256) {
    Json resource = Json::object();
    resource["name"] = fs::path(path).filename().string();
    resource["path"] = path;
    resource["hash"] = "sha256:" + sha256;
    resource["bytes"] = bytes;
    resources.push_back(std::move(resource));
  };
  for (const auto& warc : warcs) add_resource("archive/" + warc.entry, warc.bytes, warc.sha256);
  add_resource("indexes/index.cdxj", cdxj.bytes, cdxj.sha256);
  add_resource("pages/pages.jsonl", pages.bytes, pages.sha256);

  Json package = Json::object();
  package["profile"] = "data-package";
  package["wacz_version"] = "1.1.1";
  package["title"] = input.title;
  package["software"] = input.software;
  package["created"] = input.created;
  package["resources"] = std::move(resources);
  // Texts stay alive until zip_close, which reads them.
  const std::string package_text = dump_json(package) + "\n";
  Json digest = Json::object();
  digest["path"] = "datapackage.json";
  digest["hash"] = "sha256:" + sha256_hex(package_text);
  const std::string digest_text = dump_json(digest) + "\n";

  const std::string zip_path = path_through_fd(private_folder.fd(), kPackageFile);
  int error = 0;
  ZipHandle zip(zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
  if (!zip) throw std::runtime_error("Cannot create " + shown + ": libzip error " + std::to_string(error));

  const auto add_entry = [&](const std::string& entry, zip_source_t* source, bool store) {
    if (source == nullptr) throw std::runtime_error("Cannot write " + shown + ": " + zip_error_text(zip.get()));
    const zip_int64_t index_in_zip = zip_file_add(zip.get(), entry.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index_in_zip < 0) {
      zip_source_free(source);
      throw std::runtime_error("Cannot write " + shown + ": " + zip_error_text(zip.get()));
    }
    const auto i = static_cast<zip_uint64_t>(index_in_zip);
    if (zip_set_file_compression(zip.get(), i, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0) {
      throw std::runtime_error("Cannot write " + shown + ": " + zip_error_text(zip.get()));
    }
  };
  // An open file as an entry's source, read from its start when zip_close writes the entry.
  const auto file_source = [&](int fd, long long bytes, const std::string& what) {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("Cannot read " + what + ": " + errno_text());
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* file = copy < 0 ? nullptr : ::fdopen(copy, "rb");
    if (file == nullptr) {
      if (copy >= 0) ::close(copy);
      throw std::runtime_error("Cannot read " + what + ": " + errno_text());
    }
    zip_source_t* source = zip_source_filep(zip.get(), file, 0, bytes);
    if (source == nullptr) std::fclose(file);
    return source;
  };
  for (std::size_t i = 0; i < warcs.size(); ++i) {
    add_entry("archive/" + warcs[i].entry, file_source(warcs[i].fd.get(), warcs[i].bytes, input.warcs[i].string()),
              true);
  }
  const auto text_source = [&](const std::string& text) {
    return zip_source_buffer(zip.get(), text.data(), text.size(), 0);
  };
  add_entry("indexes/index.cdxj", file_source(cdxj.fd.get(), cdxj.bytes, shown), false);
  add_entry("pages/pages.jsonl", file_source(pages.fd.get(), pages.bytes, shown), false);
  add_entry("datapackage.json", text_source(package_text), false);
  add_entry("datapackage-digest.json", text_source(digest_text), false);

  if (zip_close(zip.get()) != 0) throw std::runtime_error("Cannot write " + shown + ": " + zip_error_text(zip.get()));
  (void)zip.release();  // closed: nothing left to discard

  check_package(zip_path, warcs, shown);
  return place_package(private_folder, folder, name);
}

namespace {

struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

std::vector<WarcScan> scan_wacz_warcs(const fs::path& path, const WarcBlockSink* blocks,
                                      const WarcRecordVisitor* visit) {
  const std::string shown = path.string();
  int error = 0;
  ZipHandle zip(zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (!zip) {
    zip_error_t why;
    zip_error_init_with_code(&why, error);
    const std::string text = zip_error_strerror(&why);
    zip_error_fini(&why);
    throw std::runtime_error("Cannot read " + shown + ": " + text);
  }
  std::vector<WarcScan> scans;
  const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const std::string_view name = raw == nullptr ? std::string_view() : raw;
    if (!name.starts_with("archive/") || !name.ends_with(".warc.gz") || name.find('/', 8) != std::string_view::npos) {
      continue;
    }
    const std::string entry_shown = shown + ":" + std::string(name);
    const std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) throw std::runtime_error("Cannot read " + entry_shown + ": " + zip_error_text(zip.get()));
    const auto read = [&](char* out, std::size_t size) -> std::size_t {
      const zip_int64_t n = zip_fread(file.get(), out, size);
      if (n < 0) throw std::runtime_error("Cannot read " + entry_shown + ": " + zip_file_strerror(file.get()));
      return static_cast<std::size_t>(n);
    };
    scans.push_back(visit != nullptr ? visit_warc_stream(read, *visit, blocks) : scan_warc_stream(read, blocks));
  }
  return scans;
}

void copy_wacz_warc(const fs::path& path, int dest_fd) {
  const std::string shown = path.string();
  int error = 0;
  ZipHandle zip(zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (!zip) throw std::runtime_error("Cannot read " + shown + " as a web archive package");
  const zip_int64_t index = zip_name_locate(zip.get(), "archive/data.warc.gz", 0);
  if (index < 0) throw std::runtime_error(shown + " holds no archive/data.warc.gz");
  const std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) throw std::runtime_error("Cannot read " + shown + ": " + zip_error_text(zip.get()));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) throw std::runtime_error("Cannot read " + shown + ": " + zip_file_strerror(file.get()));
    if (n == 0) return;
    if (!write_all(dest_fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      throw std::runtime_error("Cannot copy the WARC of " + shown + ": " + errno_text());
    }
  }
}

}  // namespace skimrook
