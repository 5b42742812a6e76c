#pragma once
// The run's web archive: one WARC that gathers what the run's own HTTP client exchanged (the
// crawl, the downloads) and what each capture child recorded of its page, packaged as a WACZ when
// the run ends. Safe to use from several threads at once (captures may run side by side).

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "json_style.h"
#include "output_folder.h"
#include "run_request.h"
#include "unique_fd.h"
#include "wacz.h"
#include "warc.h"
#include "warc_reader.h"

namespace skimrook {

class RunArchive {
 public:
  // Opens the run's WARC under a hidden name in `folder` (never replacing anything) and writes its
  // warcinfo record: the software and its version, the operating system's name and release, the
  // run's settings and whether Tor was on. Throws std::runtime_error when the file cannot be made.
  RunArchive(const OutputFolder& folder, const EvidenceSettings& settings, std::string run_id, const Json& run_settings,
             bool tor_enabled);
  // Goes on with the hidden WARC an interrupted run of `run_id` left: the file is cut back to
  // `resume_end`, where the records of the last page the run finished end (anything after it
  // belongs to pages it never finished and would be recorded twice), and is appended to from
  // there; `pages` are the package's pages of the finished pages. A run that was stopped packaged
  // its WARC and removed it: then the WARC is taken back out of that run's package `packaged`
  // (which stays as it is). Throws std::runtime_error when there is no WARC to go on with or
  // `resume_end` is not the end of a whole record in it.
  RunArchive(const OutputFolder& folder, const EvidenceSettings& settings, std::string run_id, long long resume_end,
             std::vector<WaczPage> pages, const std::filesystem::path& packaged);
  // Removes the hidden WARC and any capture file not taken.
  ~RunArchive();
  RunArchive(const RunArchive&) = delete;
  RunArchive& operator=(const RunArchive&) = delete;

  // A fresh path in the archive folder, under a hidden name, for the records of one page's
  // capture child; the child makes the file.
  [[nodiscard]] std::filesystem::path page_file();
  // Appends the whole records of a capture's file to the run's WARC (a file cut short by a killed
  // child keeps its whole records) and removes the file, unless `remove` is false (the caller
  // removes it once the page is in the journal). A missing file adds nothing.
  void take_page_file(const std::filesystem::path& file, bool remove = true);

  // Records one exchange of the run's HTTP client: a response record with the answer and the body
  // as decoded, and a request record beside it. A streamed body (a download) waits for
  // record_download; a body past evidence.max_response_bytes is cut and marked so.
  void record_exchange(const HttpExchange& exchange);
  // The download of `url`, saved at `file`: the exchanges kept for it are recorded with the file
  // as the body. A file larger than evidence.max_response_bytes is left out of the archive.
  void record_download(const std::string& url, const std::filesystem::path& file);
  // Drops the exchanges kept for downloads that were not saved.
  void forget_downloads();

  // Whether Tor accepted the new identity asked for before the page about to be captured; nullopt
  // when none was asked for. Read back by rotation_answer() for the page's provenance.
  void note_rotation(std::optional<bool> answered);
  [[nodiscard]] std::optional<bool> rotation_answer();

  // A page for the package's page list (a successful capture): its final URL, the time it was
  // captured (RFC 3339 UTC) and its title.
  void add_page(WaczPage page);

  // Where the run's WARC ends, once what was recorded so far is on the disk, for the run's
  // journal; -1 when recording failed earlier (nothing after the failure is recorded).
  [[nodiscard]] long long synced_end();

  // Scans the run's WARC as recorded so far (see visit_warc), handing `blocks` what it asks for:
  // the pages' texts for the comparison with an earlier run, before package(). The scan it
  // returns says whether the file is whole, and lists no records. Throws std::runtime_error when
  // recording failed earlier (its reason) or the file cannot be read.
  [[nodiscard]] WarcScan scan(const WarcBlockSink& blocks);

  // Writes the package `run_<id>.wacz` into the folder (under a temporary name, then moved to its
  // final name) and returns the path written. Throws std::runtime_error when it cannot be
  // written, or when recording failed earlier (the reason of that failure); no partial file is
  // left either way.
  std::filesystem::path package();

 private:
  void write_exchange(const HttpExchange& exchange, const std::filesystem::path* body_file);

  const OutputFolder& folder_;
  EvidenceSettings settings_;
  std::string run_id_;
  std::string warc_name_;  // the hidden WARC in folder_
  std::mutex mutex_;       // guards everything below
  UniqueFd warc_fd_;
  std::unique_ptr<WarcWriter> writer_;
  std::string warcinfo_id_;
  std::optional<std::string> failure_;                         // the first failure to record; recording stops with it
  std::map<std::string, std::vector<HttpExchange>> streamed_;  // by the URL first asked
  std::vector<std::string> page_files_;                        // names handed out and not yet taken
  std::vector<WaczPage> pages_;
  long long page_files_made_ = 0;
  std::optional<bool> rotation_;
};

}  // namespace skimrook
