#pragma once
// Folders and whole files on disk, and the program's own executable.

#include <filesystem>
#include <string_view>

namespace skimrook {

// Creates the directory and its parents; an existing directory is fine. Throws on any other failure.
std::filesystem::path ensure_dir(const std::filesystem::path& path);

// Writes bytes to `path`, replacing any file of that name. Throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The running executable, symbolic links resolved; "/proc/self/exe" itself when it cannot be
// resolved. Capture children are this program started again.
[[nodiscard]] std::filesystem::path own_executable();

}  // namespace skimrook
