/*
 * Gathers a run's web traffic into one hidden WARC and packages it as a WACZ. Exchanges of the
 * run's own client go through the writer, while whole records from the capture children's files
 * are appended straight to the same descriptor, so one mutex keeps the two from interleaving. The
 * first recording error is kept rather than thrown: later recording calls then add nothing,
 * synced_end() returns -1, and scan() and package() throw the kept reason. Call package() before
 * destruction, because the destructor deletes the hidden WARC.
 */
#include "run_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "warc_reader.h"

namespace skimrook {

namespace {

namespace fs = std::filesystem;

// The operating system's name and release (never the machine's name).
std::string operating_system() {
  utsname info{};
  if (uname(&info) != 0) return "unknown";
  return std::string(info.sysname) + " " + info.release;
}

// The request's head as a request record's block: it must end with the empty line.
std::string request_block(std::string_view head) {
  std::string out(head);
  // A head that ends in one line break gets one more, and a head with none gets two; one that
  // already ends in the empty line is left as it is.
  if (!out.ends_with("\r\n\r\n")) out += out.ends_with("\r\n") ? "\r\n" : "\r\n\r\n";
  return out;
}

}  // namespace

RunArchive::RunArchive(const OutputFolder& folder, const EvidenceSettings& settings, std::string run_id,
                       const Json& run_settings, bool tor_enabled)
    : folder_(folder), settings_(settings), run_id_(std::move(run_id)) {
  warc_name_ = ".run_" + run_id_ + ".warc.gz.part";
  // O_EXCL makes a leftover WARC of the same run id an error instead of overwriting it, and
  // O_NOFOLLOW refuses a symbolic link under that name.
  const int fd = openat(folder_.fd(), warc_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("Cannot create the web archive in " + folder_.path().string() + ": " +
                             std::strerror(errno));
  }
  warc_fd_ = UniqueFd(fd);
  writer_ = std::make_unique<WarcWriter>(warc_fd_.get(), (folder_.path() / warc_name_).string());

  Json info = Json::object();
  info["software"] = std::string("Skimrook ") + SKIMROOK_VERSION;
  info["format"] = "WARC File Format 1.1";
  info["operating_system"] = operating_system();
  info["tor"] = tor_enabled;
  info["settings"] = run_settings;
  WarcRecordHead head;
  head.type = "warcinfo";
  head.content_type = "application/json";
  // This must be the first record written: the resuming constructor refuses a file that does not
  // begin with it, and later exchange records refer to its id.
  warcinfo_id_ = writer_->write(head, "", info.dump(2) + "\n");
}

RunArchive::RunArchive(const OutputFolder& folder, const EvidenceSettings& settings, std::string run_id,
                       long long resume_end, std::vector<WaczPage> pages, const fs::path& packaged)
    : folder_(folder), settings_(settings), run_id_(std::move(run_id)), pages_(std::move(pages)) {
  warc_name_ = ".run_" + run_id_ + ".warc.gz.part";
  const fs::path path = folder_.path() / warc_name_;
  int fd = openat(folder_.fd(), warc_name_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file leads to the package; any other open error, such as a refused permission,
  // is reported below with its errno.
  if (fd < 0 && errno == ENOENT && !packaged.empty()) {
    fd = openat(folder_.fd(), warc_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The descriptor has no owner yet, and the destructor does not run for a constructor that
      // throws, so a failed copy is closed and deleted here. Otherwise a later resume would find
      // the partial file and not try the package again.
      try {
        copy_wacz_warc(packaged, fd);
      } catch (...) {
        ::close(fd);
        (void)unlinkat(folder_.fd(), warc_name_.c_str(), 0);
        throw;
      }
    }
  }
  if (fd < 0) throw std::runtime_error("Cannot open the web archive " + path.string() + ": " + std::strerror(errno));
  warc_fd_ = UniqueFd(fd);
  // The records are looked at as the scan passes them, never kept: a long run's WARC has hundreds
  // of thousands. The file must begin with its warcinfo record and have a whole record ending
  // where the journal says the last finished page ended.
  bool first = true;
  bool starts_with_warcinfo = false;
  bool boundary = false;
  (void)visit_warc(path, [&](const WarcRecordInfo& record) {
    if (first && record.type == "warcinfo") {
      starts_with_warcinfo = true;
      // No second warcinfo record is written on a resume; new records refer to the id of the one
      // already there.
      warcinfo_id_ = record.record_id;
    }
    first = false;
    // A record at offset 400 with length 250 ends at 650, so a resume_end of 650 is accepted,
    // while 600 would cut through the record and is refused below.
    boundary = boundary || record.offset + record.length == resume_end;
  });
  if (!starts_with_warcinfo) {
    throw std::runtime_error("The web archive " + path.string() + " does not begin with its warcinfo record");
  }
  if (!boundary) {
    throw std::runtime_error("The web archive " + path.string() + " has no whole record ending at byte " +
                             std::to_string(resume_end));
  }
  // The checks above come first because the cut cannot be undone. ftruncate does not move the file
  // offset, which is still at the start of a file just opened, so the seek is needed for new
  // records to follow the kept ones.
  if (::ftruncate(warc_fd_.get(), static_cast<off_t>(resume_end)) != 0 || ::fdatasync(warc_fd_.get()) != 0 ||
      ::lseek(warc_fd_.get(), 0, SEEK_END) < 0) {
    throw std::runtime_error("Cannot cut back the web archive " + path.string() + ": " + std::strerror(errno));
  }
  writer_ = std::make_unique<WarcWriter>(warc_fd_.get(), path.string());
}

RunArchive::~RunArchive() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The writer was given the raw descriptor, so it goes before the descriptor is closed.
  writer_.reset();
  warc_fd_.reset();
  (void)unlinkat(folder_.fd(), warc_name_.c_str(), 0);
  for (const std::string& name : page_files_) (void)unlinkat(folder_.fd(), name.c_str(), 0);
}

fs::path RunArchive::page_file() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string name;
  // An interrupted run may have left its page files behind: a resumed run never reuses their names.
  do {
    // The counter starts at zero in each object, so names left on disk are skipped: with page1 and
    // page2 present, the first call gives page3. It also keeps two calls apart when the first
    // child has not made its file yet.
    name = ".run_" + run_id_ + ".page" + std::to_string(++page_files_made_) + ".warc.gz.part";
  } while (folder_.has(name));
  page_files_.push_back(name);
  return folder_.path() / name;
}

void RunArchive::take_page_file(const fs::path& file, bool remove) {
  const std::string name = file.filename().string();
  const std::lock_guard<std::mutex> lock(mutex_);
  // Once taken, the name is no longer the destructor's to delete, so with `remove` false the file
  // outlives this object until the caller removes it. This happens even when recording has already
  // failed.
  std::erase(page_files_, name);
  if (!failure_ && writer_) {
    try {
      // Whole records only: a child killed mid-record leaves a last member cut short.
      if (folder_.has(name)) (void)append_whole_records(folder_.path() / name, warc_fd_.get());
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  if (remove) (void)unlinkat(folder_.fd(), name.c_str(), 0);
}

void RunArchive::record_exchange(const HttpExchange& exchange) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failure_ || !writer_) return;
  if (exchange.streamed) {
    // The body is on its way into a file; it is recorded with the file, or dropped with it.
    streamed_[exchange.url].push_back(exchange);
    return;
  }
  try {
    write_exchange(exchange, nullptr);
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
}

void RunArchive::record_download(const std::string& url, const fs::path& file) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto it = streamed_.find(url);
  if (it == streamed_.end()) return;
  std::vector<HttpExchange> hops = std::move(it->second);
  // The kept exchanges leave the map before the checks, so a download that is skipped below cannot
  // be recorded again by a later call for the same URL.
  streamed_.erase(it);
  if (failure_ || !writer_ || hops.empty()) return;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // An unreadable or oversized file only leaves this download out; it does not set failure_, so
  // recording goes on.
  if (ec || size > static_cast<std::uintmax_t>(settings_.max_response_bytes)) return;
  try {
    // Only the last exchange has the saved file as its body. With three kept, the first two are
    // written with their own bodies and the third with the file.
    for (size_t i = 0; i + 1 < hops.size(); ++i) write_exchange(hops[i], nullptr);
    write_exchange(hops.back(), &file);
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
}

void RunArchive::forget_downloads() {
  const std::lock_guard<std::mutex> lock(mutex_);
  streamed_.clear();
}

// The caller must hold mutex_. Errors are thrown from here, and the callers turn them into
// failure_.
void RunArchive::write_exchange(const HttpExchange& exchange, const fs::path* body_file) {
  const HttpResponseHead answer = parse_http_response_head(exchange.response_head);
  std::string_view body = exchange.body;
  bool cut = false;
  if (static_cast<long long>(body.size()) > settings_.max_response_bytes) {
    body = body.substr(0, static_cast<size_t>(settings_.max_response_bytes));
    cut = true;
  }
  // Measured after the cut, so the rebuilt head describes the bytes really stored: with a limit of
  // 1000, a body of 1500 is stored as 1000 and marked truncated.
  long long stored = static_cast<long long>(body.size());
  if (body_file != nullptr) stored = static_cast<long long>(fs::file_size(*body_file));
  const std::string http_head =
      http_response_head(answer.status, answer.reason, headers_for_decoded_body(answer.headers, stored));

  WarcRecordHead response;
  response.type = "response";
  response.target_uri = exchange.url;
  response.date = rfc3339_utc(std::chrono::duration<double>(exchange.sent_at.time_since_epoch()).count());
  response.content_type = "application/http;msgtype=response";
  response.fields.emplace_back("WARC-Warcinfo-ID", warcinfo_id_);
  // A body the client did not read whole (declined by its policy after the headers, too long for
  // it, or an error status it did not read) is a truncated record, as is one cut at the archive's
  // own bound.
  const bool partial = body_file == nullptr && !exchange.body_complete;
  if (cut || partial) response.fields.emplace_back("WARC-Truncated", "length");
  // The response is written first because the request record below needs its id for
  // WARC-Concurrent-To.
  const std::string response_id = body_file != nullptr ? writer_->write_file(response, http_head, *body_file)
                                                       : writer_->write(response, http_head, body);

  WarcRecordHead request;
  request.type = "request";
  request.target_uri = exchange.url;
  request.date = response.date;
  request.content_type = "application/http;msgtype=request";
  request.fields.emplace_back("WARC-Warcinfo-ID", warcinfo_id_);
  request.fields.emplace_back("WARC-Concurrent-To", response_id);
  (void)writer_->write(request, request_block(exchange.request_head), "");
}

void RunArchive::note_rotation(std::optional<bool> answered) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The answer stays until the next call replaces it, and reading it does not clear it, so nullopt
  // has to be passed for a page without a rotation.
  rotation_ = answered;
}

std::optional<bool> RunArchive::rotation_answer() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return rotation_;
}

void RunArchive::add_page(WaczPage page) {
  const std::lock_guard<std::mutex> lock(mutex_);
  pages_.push_back(std::move(page));
}

long long RunArchive::synced_end() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failure_ || !writer_) return -1;
  struct stat info {};
  // The sync comes before the size is read, and the lock keeps appends out between the two, so the
  // returned end covers only bytes already flushed. A failure here also stops later recording.
  if (::fdatasync(warc_fd_.get()) != 0 || ::fstat(warc_fd_.get(), &info) != 0) {
    failure_ = "Cannot write the web archive " + (folder_.path() / warc_name_).string() + ": " + std::strerror(errno);
    return -1;
  }
  return static_cast<long long>(info.st_size);
}

// The lock is held for the whole scan, so recording waits meanwhile. `blocks` must not call back
// into this object, as the mutex is not recursive.
WarcScan RunArchive::scan(const WarcBlockSink& blocks) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) throw std::runtime_error(*failure_);
  // The records are not kept: a long run's WARC has hundreds of thousands.
  return visit_warc(
      folder_.path() / warc_name_, [](const WarcRecordInfo&) {}, &blocks);
}

fs::path RunArchive::package() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) throw std::runtime_error(*failure_);
  if (::fsync(warc_fd_.get()) != 0) {
    throw std::runtime_error("Cannot write the web archive " + (folder_.path() / warc_name_).string() + ": " +
                             std::strerror(errno));
  }
  WaczInput input;
  input.warcs.push_back(folder_.path() / warc_name_);
  // The page list is copied, not moved, so the archive keeps its state after packaging.
  input.pages = pages_;
  input.title = "Skimrook run " + run_id_;
  input.software = std::string("Skimrook ") + SKIMROOK_VERSION;
  input.created = warc_now();
  const std::string name = write_wacz(folder_, "run_" + run_id_ + ".wacz", input);
  return folder_.path() / name;
}

}  // namespace skimrook
