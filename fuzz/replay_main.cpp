// Replays saved inputs through a fuzz target without libFuzzer: each argument is a file or a
// directory of files (hidden names skipped, the rest in name order). A crash or a failed
// check aborts; otherwise the program ends with 0 after naming how many inputs it fed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool replayFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path.string() << "\n";
    return false;
  }
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  // A copy of exactly the input's size, so that ASan sees a read one past its end.
  const auto copy = std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(bytes.size(), 1));
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code error;
    if (fs::is_directory(arg, error)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(arg, error)) {
        if (entry.path().filename().string().starts_with(".")) continue;
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        ok = replayFile(file) && ok;
        ++replayed;
      }
    } else if (fs::is_regular_file(arg, error)) {
      ok = replayFile(arg) && ok;
      ++replayed;
    } else {
      std::cerr << "no such input: " << arg.string() << "\n";
      ok = false;
    }
  }
  std::cout << "replayed " << replayed << " inputs\n";
  return ok ? 0 : 1;
}
