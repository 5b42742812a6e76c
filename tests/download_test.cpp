// looks_like_download and download_file against a local server.

#include "download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crawler.h"
#include "record_printing.h"
#include "test_fixtures.h"

namespace skimrook {
namespace {

using Headers = std::map<std::string, std::string>;

struct LooksCase {
  std::string url;
  Headers headers;
  std::vector<std::string> extensions;
  bool expected;
};

TEST(LooksLikeDownload, Table) {
  const std::vector<std::string> ext = {".pdf", ".zip", ".docx"};
  const std::vector<LooksCase> cases = {
      {"https://x/report.PDF", {}, ext, true},
      {"https://x/report.pdf?dl=1", {}, ext, false},
      {"https://x/get?id=7", {}, ext, false},
      {"https://x/get?id=7", {{"content-type", "application/pdf"}}, ext, true},
      {"https://x/page", {{"content-type", "text/html; charset=utf-8"}}, ext, false},
      {"https://x/page", {{"content-type", "IMAGE/PNG"}}, ext, true},
      {"https://x/page", {{"content-type", "text/plain; charset=utf-8"}}, ext, true},
      {"https://x/page", {{"content-type", "application/json"}}, ext, true},
      {"https://x/page", {{"content-type", "application/zip"}}, ext, true},
      {"https://x/page", {{"content-type", "application/msword"}}, ext, true},
      {"https://x/page",
       {{"content-type", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
       ext,
       true},
      {"https://x/page", {{"content-disposition", "Attachment; filename=a.bin"}}, ext, true},
      {"https://x/page", {{"content-disposition", "inline"}}, ext, false},
      {"https://x/archive.zip", {}, {".ZIP"}, true},
      {"https://x/anything", {}, {""}, true},
      {"https://x/datei.\xC3\x84"
       "BC",
       {},
       {".\xC3\xA4"
        "bc"},
       true},
      {"https://x/page", {}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_download(c.url, c.headers, c.extensions), c.expected) << c.url;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/files/Report.PDF", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("%PDF-1.4 fake document", "application/pdf");
    });
    s.Get("/zipped", [](const httplib::Request&, httplib::Response& res) {
      // Compressed by the server library itself on the way out (the client asks for gzip).
      res.set_content(std::string(200000, 'z') + "end", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 8u << 20) {
          sink.done();
          return true;
        }
        const std::string piece(64 * 1024, static_cast<char>('0' + (offset >> 16) % 10));
        return sink.write(piece.data(), piece.size());
      });
    });
    s.Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= 256 * 1024) {
          // A stop while the body is arriving: once the client has written part of it to disk
          // (the socket buffers could otherwise hold the whole body before anything is read).
          for (int i = 0; i < 500 && bytes_on_disk() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          client_->close();
          return false;
        }
        const std::string piece(64 * 1024, 'c');
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.start();
  }
  // Handlers use the members below; no request may still be served once they go.
  void TearDown() override { server_.stop(); }

  // Bytes in the files of the folder that a download is writing (all but the one named cut.bin).
  std::uintmax_t bytes_on_disk() {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (entry.is_regular_file(ec) && entry.path().filename() != "cut.bin") total += entry.file_size(ec);
    }
    return total;
  }
  // Names in the folder, sorted.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::LocalServer server_;
  test::TempDir dir_;
  std::shared_ptr<HttpClient> client_ = build_http_client(std::nullopt, 5.0);
};

TEST_F(DownloadTest, SavesFileAndFillsResult) {
  const auto target = dir_ / "Report.PDF";
  const FileResult r = download_file(*client_, server_.url("/files/Report.PDF"), target);
  EXPECT_EQ(to_json(r), Json::parse(R"({"url": ")" + server_.url("/files/Report.PDF") +
                                    R"(", "status": "downloaded", "saved_to": ")" + target.string() +
                                    R"(", "size_bytes": 22, "content_type": "application/pdf", "error": null})"));
  EXPECT_EQ(test::read_text(target), "%PDF-1.4 fake document");
}

TEST_F(DownloadTest, CompressedBodyIsSavedDecoded) {
  const auto target = dir_ / "zipped.txt";
  const FileResult r = download_file(*client_, server_.url("/zipped"), target);
  EXPECT_EQ(r.status, FileStatus::downloaded) << r;
  EXPECT_EQ(r.size_bytes, 200003);
  EXPECT_EQ(test::read_text(target), std::string(200000, 'z') + "end");
}

TEST_F(DownloadTest, LargeBodyIsStreamed) {
  const auto target = dir_ / "big.bin";
  const FileResult r = download_file(*client_, server_.url("/big"), target);
  EXPECT_EQ(r.status, FileStatus::downloaded) << r;
  EXPECT_EQ(r.size_bytes, 8 << 20);
  EXPECT_EQ(std::filesystem::file_size(target), 8u << 20);
}

TEST_F(DownloadTest, NotFoundLeavesNoFileAndNullContentType) {
  const auto target = dir_ / "missing.pdf";
  const FileResult r = download_file(*client_, server_.url("/missing.pdf"), target);
  EXPECT_EQ(r.status, FileStatus::error);
  EXPECT_FALSE(r.content_type.has_value());
  EXPECT_FALSE(r.saved_to.has_value());
  EXPECT_FALSE(r.size_bytes.has_value());
  EXPECT_NE(r.error.value_or("").find("404"), std::string::npos) << r;
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(DownloadTest, ConnectionFailure) {
  const auto target = dir_ / "x.pdf";
  const test::ClosedPort closed;
  const std::string url = closed.url("/x.pdf");
  const FileResult r = download_file(*client_, url, target);
  EXPECT_EQ(r.status, FileStatus::error);
  EXPECT_FALSE(r.content_type.has_value());
  EXPECT_FALSE(r.error.value_or("").empty());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(DownloadTest, UnwritableTargetKeepsContentType) {
  const FileResult r = download_file(*client_, server_.url("/files/Report.PDF"), dir_ / "no-such-dir" / "f.pdf");
  EXPECT_EQ(r.status, FileStatus::error);
  EXPECT_EQ(r.content_type, "application/pdf");
  EXPECT_NE(r.error.value_or("").find("Cannot open"), std::string::npos) << r;
}

// A transfer that fails part-way leaves nothing behind, and the good file that already had the
// name is untouched: the body goes to a temporary file that only a complete transfer moves in.
TEST_F(DownloadTest, CloseMidBodyKeepsTheEarlierFileAndLeavesNoPart) {
  const auto target = dir_ / "cut.bin";
  test::write_text(target, "good copy from an earlier run");
  const FileResult r = download_file(*client_, server_.url("/cut"), target);
  EXPECT_EQ(r.status, FileStatus::error);
  EXPECT_NE(r.error.value_or("").find("closed"), std::string::npos) << r;
  EXPECT_EQ(test::read_text(target), "good copy from an earlier run");
  EXPECT_EQ(names(), std::vector<std::string>{"cut.bin"});
}

// The size limit, from the announced length and while the body arrives: either way the download
// fails with the limit named and no byte of it stays on disk.
TEST_F(DownloadTest, FileSizeLimit) {
  struct Case {
    const char* name;
    std::string path;
    long long limit;
  };
  const Case cases[] = {
      {"announced by Content-Length", "/files/Report.PDF", 10},
      {"chunked, found while streaming", "/big", 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileResult r = download_file(*client_, server_.url(c.path), dir_ / "f.bin", c.limit);
    EXPECT_EQ(r.status, FileStatus::error) << r;
    EXPECT_NE(r.error.value_or("").find("downloads.max_file_bytes"), std::string::npos) << r;
    EXPECT_FALSE(r.saved_to.has_value());
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
  // At the limit exactly, the file is kept.
  const FileResult r = download_file(*client_, server_.url("/files/Report.PDF"), dir_ / "f.bin", 22);
  EXPECT_EQ(r.status, FileStatus::downloaded) << r;
}

// An existing name is never replaced, and a link planted at the name is never written through:
// the new file takes the first free name with a counter before the extension.
TEST_F(DownloadTest, ExistingNamesAndPlantedLinksAreNeverReplaced) {
  test::TempDir elsewhere;
  const auto victim = elsewhere / "victim.txt";
  test::write_text(victim, "not yours");
  std::filesystem::create_symlink(victim, dir_ / "Report.PDF");
  std::filesystem::create_symlink(elsewhere / "absent.txt", dir_ / "Report-2.PDF");  // dangling
  test::write_text(dir_ / "Report-3.PDF", "earlier run");

  const FileResult r1 = download_file(*client_, server_.url("/files/Report.PDF"), dir_ / "Report.PDF");
  const FileResult r2 = download_file(*client_, server_.url("/files/Report.PDF"), dir_ / "Report.PDF");
  EXPECT_EQ(r1.saved_to, (dir_ / "Report-4.PDF").string()) << r1;
  EXPECT_EQ(r2.saved_to, (dir_ / "Report-5.PDF").string()) << r2;
  EXPECT_EQ(test::read_text(dir_ / "Report-4.PDF"), "%PDF-1.4 fake document");
  EXPECT_EQ(test::read_text(victim), "not yours");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "absent.txt"));
  EXPECT_EQ(test::read_text(dir_ / "Report-3.PDF"), "earlier run");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"Report-2.PDF", "Report-3.PDF", "Report-4.PDF", "Report-5.PDF", "Report.PDF"}));
}

// A link planted in the place of the folder itself makes the download fail; nothing reaches
// the folder it points at.
TEST_F(DownloadTest, PlantedFolderLinkFailsTheDownload) {
  test::TempDir elsewhere;
  std::filesystem::create_symlink(elsewhere.path(), dir_ / "downloads");
  const FileResult r = download_file(*client_, server_.url("/files/Report.PDF"), dir_ / "downloads" / "Report.PDF");
  EXPECT_EQ(r.status, FileStatus::error);
  EXPECT_NE(r.error.value_or("").find("not a real folder"), std::string::npos) << r;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace skimrook
