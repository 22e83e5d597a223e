// Runs a harness on files, as the fuzzer would, without the fuzzer: every
// file named and every file of every folder named (sorted, not recursive).
// A crash or failed check ends the program on the file printed last; no
// input at all is an error too, so that a lost corpus does not pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {

std::vector<std::filesystem::path> Inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (!std::filesystem::is_directory(arg)) {
      files.push_back(arg);
      continue;
    }
    std::vector<std::filesystem::path> inDir;
    for (const auto& entry : std::filesystem::directory_iterator(arg))
      if (entry.is_regular_file()) inDir.push_back(entry.path());
    std::sort(inDir.begin(), inDir.end());
    files.insert(files.end(), inDir.begin(), inDir.end());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::filesystem::path> files = Inputs(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s FILE-OR-FOLDER... (no input found)\n", argv[0]);
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", file.c_str());
    // A copy of exactly the input's size, so that a read past its end shows
    // under the sanitizers.
    auto* data = static_cast<uint8_t*>(std::malloc(std::max<size_t>(bytes.size(), 1)));
    if (data == nullptr) return 2;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(data, bytes.size());
    std::free(data);
  }
  std::printf("%zu inputs replayed\n", files.size());
  return 0;
}
