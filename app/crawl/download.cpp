#include "download.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "output_folder.h"
#include "utf8.h"

namespace skimrook {

bool looks_like_download(std::string_view url, const std::map<std::string, std::string>& headers,
                         const std::vector<std::string>& allowed_extensions) {
  const std::string lower_url = unicode_lower(url);
  for (const std::string& extension : allowed_extensions) {
    if (lower_url.ends_with(unicode_lower(extension))) return true;
  }
  const auto header = [&headers](const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : unicode_lower(it->second);
  };
  if (header("content-disposition").find("attachment") != std::string::npos) return true;
  const std::string content_type = header("content-type");
  static constexpr std::string_view kInteresting[] = {
      "application/pdf",
      "application/zip",
      "application/json",
      "text/plain",
      "image/",
      "application/msword",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  };
  for (std::string_view type : kInteresting) {
    if (content_type.find(type) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The download itself; `folder` is asked for once the response has passed its status test, so
// that a failure to open the folder still records the content type.
FileResult download_into(HttpClient& client, std::string_view url, const std::function<const OutputFolder&()>& folder,
                         std::string_view name, long long max_file_bytes) {
  FileResult result = make_file_result(url);
  try {
    std::optional<PendingFile> file;
    long long written = 0;
    const auto too_large = [&] {
      return std::runtime_error("File larger than " + std::to_string(max_file_bytes) +
                                " bytes (the downloads.max_file_bytes limit); nothing was kept: " + std::string(url));
    };
    client.get_stream(
        url,
        [&](const HttpResponse& response) {
          result.content_type = response.header("content-type").value_or("");
          if (max_file_bytes >= 0) {
            const std::string announced = response.header("content-length").value_or("");
            char* end = nullptr;
            errno = 0;
            const unsigned long long length = std::strtoull(announced.c_str(), &end, 10);
            if (!announced.empty() && end != announced.c_str() && errno == 0 &&
                length > static_cast<unsigned long long>(max_file_bytes)) {
              throw too_large();
            }
          }
          file.emplace(folder(), name);
        },
        [&](std::string_view chunk) {
          written += static_cast<long long>(chunk.size());
          if (max_file_bytes >= 0 && written > max_file_bytes) throw too_large();
          file->write(chunk);
        });
    if (!file) throw std::runtime_error("No response headers for url: " + std::string(url));
    const std::string saved = file->place_new(name);
    result.status = FileStatus::downloaded;
    result.saved_to = (folder().path() / saved).string();
    result.size_bytes = written;
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

}  // namespace

FileResult download_file(HttpClient& client, std::string_view url, const std::filesystem::path& target_path,
                         long long max_file_bytes) {
  std::optional<OutputFolder> opened;
  const auto folder = [&]() -> const OutputFolder& {
    if (!opened) opened.emplace(target_path.has_parent_path() ? target_path.parent_path() : std::filesystem::path("."));
    return *opened;
  };
  return download_into(client, url, folder, target_path.filename().string(), max_file_bytes);
}

FileResult download_file(HttpClient& client, std::string_view url, const OutputFolder& folder, std::string_view name,
                         long long max_file_bytes) {
  return download_into(
      client, url, [&]() -> const OutputFolder& { return folder; }, name, max_file_bytes);
}

}  // namespace skimrook
