// Runs a fuzz target's entry point over saved inputs, so that the seeds and every input that
// once crashed a target are replayed by the ordinary test run (built with the normal compiler,
// no libFuzzer needed).
//   <target>_replay <file-or-folder>...
// A path that does not exist is an error, so a moved or misspelt folder cannot turn the replay
// into a pass over nothing. Git keeps no empty folders: each folder holds a placeholder file,
// PLACEHOLDER, which is not an input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr const char* PLACEHOLDER = ".gitkeep";

int replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << file << "\n";
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file() && entry.path().filename() != PLACEHOLDER) files.push_back(entry.path());
      }
    } else if (std::filesystem::exists(arg)) {
      files.push_back(arg);
    } else {
      std::cerr << "no such file or folder: " << arg << "\n";
      return 1;
    }
  }
  int failures = 0;
  for (const auto& file : files) failures += replay(file);
  std::cout << "replayed " << files.size() << " inputs\n";
  return failures == 0 ? 0 : 1;
}
