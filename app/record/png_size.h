#pragma once
// The size of a PNG picture as its header states it, read without decoding the picture: the
// reports give each image its size so that a browser lays the page out before any picture loads.

#include <filesystem>
#include <optional>
#include <string_view>

namespace skimrook {

struct PngSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PngSize&, const PngSize&) = default;
};

// The width and height of the PNG whose bytes begin with `head`: the signature, then the IHDR
// chunk first, as a PNG must have it, with both sides from 1 to 2^31 - 1. nullopt for anything
// else, a head too short to hold them among it.
[[nodiscard]] std::optional<PngSize> png_size_of(std::string_view head);

// png_size_of the first bytes of the regular file at `path`; nullopt too when it cannot be opened
// or read (a missing file, a folder, a pipe, which is never waited on).
[[nodiscard]] std::optional<PngSize> png_size(const std::filesystem::path& path);

}  // namespace skimrook
