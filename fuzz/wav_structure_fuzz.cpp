// The WAV reader on files that look like what writers make, fed in every way a file can come:
// from memory, from a source that cannot tell its size, from a real pipe, from a real file,
// and from a disk that fails at some byte. All must agree, and a read that failed must end
// the reading with the read error, never with samples.
//
// The custom mutator works on the chunk structure: it inserts chunks with real ids, deletes,
// swaps and duplicates them, sets size fields and fmt fields to the values where readers go
// wrong, and changes the file id; byte-level mutation is one choice among them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kestrune/signal.h"
#include "pkg/wav/byte_source.h"
#include "pkg/wav/reader.h"
#include "tests/support/byte_sources.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize)
    __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;
using kestrune::Expected;
using kestrune::fuzz::check;
using kestrune::fuzz::checkReadOutcome;
using kestrune::fuzz::le32;
using kestrune::fuzz::maxConvertedSamples;
using kestrune::wav::WAVData;

constexpr std::string_view path = "fuzz.wav";
void store(uint8_t* p, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// ---- The structure the mutator works on ----------------------------------------------------

struct Chunk {
  std::array<uint8_t, 4> id{};
  uint32_t size = 0;  // as declared
  Bytes body;         // the bytes present after the header, up to the next chunk (pad included)
};

struct File {
  std::array<uint8_t, 12> header{};
  std::vector<Chunk> chunks;
};

File split(std::span<const uint8_t> data) {
  File file;
  std::copy_n(data.begin(), std::min<size_t>(12, data.size()), file.header.begin());
  size_t at = 12;
  while (at + 8 <= data.size()) {
    Chunk c;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), 4, c.id.begin());
    c.size = le32(data.data() + at + 4);
    const size_t start = at + 8;
    const uint64_t next = start + uint64_t{c.size} + (c.size & 1u);
    const size_t end = static_cast<size_t>(std::min<uint64_t>(next, data.size()));
    c.body.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                  data.begin() + static_cast<std::ptrdiff_t>(end));
    file.chunks.push_back(std::move(c));
    at = end;
  }
  return file;
}

Bytes join(const File& file) {
  Bytes out(file.header.begin(), file.header.end());
  for (const Chunk& c : file.chunks) {
    out.insert(out.end(), c.id.begin(), c.id.end());
    const size_t at = out.size();
    out.resize(at + 4);
    store(out.data() + at, c.size, 4);
    out.insert(out.end(), c.body.begin(), c.body.end());
  }
  return out;
}

constexpr std::array<const char*, 10> chunkIds = {"fmt ", "data", "LIST", "ds64", "JUNK",
                                                  "fact", "PEAK", "bext", "smpl", "cue "};
constexpr std::array<uint32_t, 13> edgeSizes = {0,  1,  2,          15,         16,         17, 18,
                                                39, 40, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 28};
constexpr std::array<uint16_t, 8> edgeTags = {0, 1, 2, 3, 6, 17, 49, 0xFFFE};
constexpr std::array<uint16_t, 6> edgeChannels = {0, 1, 2, 3, 6, 0xFFFF};
constexpr std::array<uint32_t, 10> edgeRates = {0,     1,     999,    1000,   8000,
                                                44100, 96000, 192000, 384000, 0xFFFFFFFF};
constexpr std::array<uint16_t, 11> edgeBits = {0, 4, 7, 8, 12, 16, 20, 24, 32, 64, 0xFFFF};

template <class T, size_t n>
T pick(std::minstd_rand& random, const std::array<T, n>& values) {
  return values[random() % n];
}

Chunk newChunk(std::minstd_rand& random) {
  Chunk c;
  const char* id = chunkIds[random() % chunkIds.size()];
  std::copy_n(id, 4, c.id.begin());
  const std::string_view name(id, 4);
  size_t length = random() % 48;
  if (name == "fmt ") length = (random() % 2) != 0 ? 16 : 40;
  if (name == "ds64") length = 28;
  c.body.resize(length);
  for (auto& b : c.body) b = static_cast<uint8_t>(random());
  if (name == "fmt ") {
    store(c.body.data(), pick(random, edgeTags), 2);
    store(c.body.data() + 2, pick(random, edgeChannels), 2);
    store(c.body.data() + 4, pick(random, edgeRates), 4);
    store(c.body.data() + 14, pick(random, edgeBits), 2);
    if (length == 40) store(c.body.data() + 24, (random() % 2) != 0 ? 1 : 3, 2);
  }
  c.size = static_cast<uint32_t>(c.body.size());
  if (c.body.size() % 2 == 1) c.body.push_back(0);
  return c;
}

// One structural change; false when it could not apply (no chunk to work on).
bool mutateStructure(File& file, std::minstd_rand& random) {
  const size_t n = file.chunks.size();
  switch (random() % 8) {
    case 0: {  // insert
      const size_t at = n == 0 ? 0 : random() % (n + 1);
      file.chunks.insert(file.chunks.begin() + static_cast<std::ptrdiff_t>(at), newChunk(random));
      return true;
    }
    case 1:  // delete
      if (n == 0) return false;
      file.chunks.erase(file.chunks.begin() + static_cast<std::ptrdiff_t>(random() % n));
      return true;
    case 2:  // swap
      if (n < 2) return false;
      std::swap(file.chunks[random() % n], file.chunks[random() % n]);
      return true;
    case 3: {  // duplicate
      if (n == 0) return false;
      const Chunk copy = file.chunks[random() % n];
      file.chunks.insert(file.chunks.begin() + static_cast<std::ptrdiff_t>(random() % (n + 1)),
                         copy);
      return true;
    }
    case 4: {  // a size field at an edge value, or one off the bytes present
      const size_t which = random() % (n + 1);
      uint32_t value = pick(random, edgeSizes);
      if (which < n && random() % 3 == 0) {
        value = static_cast<uint32_t>(file.chunks[which].body.size() + random() % 3 - 1);
      }
      if (which == n) {
        store(file.header.data() + 4, value, 4);
      } else {
        file.chunks[which].size = value;
      }
      return true;
    }
    case 5: {  // a field of a fmt record
      std::vector<Chunk*> formats;
      for (auto& c : file.chunks) {
        if (std::memcmp(c.id.data(), "fmt ", 4) == 0 && c.body.size() >= 16) formats.push_back(&c);
      }
      if (formats.empty()) return false;
      Bytes& body = formats[random() % formats.size()]->body;
      switch (random() % 6) {
        case 0:
          store(body.data(), pick(random, edgeTags), 2);
          break;
        case 1:
          store(body.data() + 2, pick(random, edgeChannels), 2);
          break;
        case 2:
          store(body.data() + 4, pick(random, edgeRates), 4);
          break;
        case 3:
          store(body.data() + 8, pick(random, edgeRates), 4);
          break;
        case 4:
          store(body.data() + 14, pick(random, edgeBits), 2);
          break;
        default:
          if (body.size() < 26) return false;
          store(body.data() + 24, (random() % 4) == 0 ? 2 : (random() % 2) * 2 + 1, 2);
          break;
      }
      return true;
    }
    case 6: {  // the file id
      constexpr std::array<const char*, 3> ids = {"RIFF", "RF64", "RIFX"};
      std::copy_n(ids[random() % ids.size()], 4, file.header.begin());
      if (random() % 2 == 0) store(file.header.data() + 4, 0xFFFFFFFF, 4);
      return true;
    }
    default:  // cut inside a chunk
      if (n == 0 || file.chunks.back().body.empty()) return false;
      file.chunks.back().body.resize(random() % file.chunks.back().body.size());
      return true;
  }
}

// ---- The ways in ----------------------------------------------------------------------------

// The same outcome: the same error, or the same samples bit for bit.
bool same(const Expected<WAVData>& a, const Expected<WAVData>& b) {
  if (!a || !b) return !a && !b && a.error().message == b.error().message;
  return a->SampleRate == b->SampleRate && a->BitDepth == b->BitDepth &&
         a->Channels == b->Channels && a->PCMData.size() == b->PCMData.size() &&
         (a->PCMData.empty() || std::memcmp(a->PCMData.data(), b->PCMData.data(),
                                            a->PCMData.size() * sizeof(double)) == 0);
}

Expected<WAVData> fromPath(const std::string& name) {
  auto source = kestrune::wav::FileSource::Open(name);
  check(source.has_value(), "the file or pipe opens");
  return kestrune::wav::ParseWAV(*source, path);
}

// Through a real pipe that holds the whole input, its writing end closed: the reader sees what
// `kestrune --recorded <(...)` sees. Absent when the pipe cannot be made large enough.
std::optional<Expected<WAVData>> fromPipe(std::span<const uint8_t> data) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::optional<Expected<WAVData>> result;
  const int wanted = static_cast<int>(std::max<size_t>(data.size(), 4096));
  if (::fcntl(fds[1], F_SETPIPE_SZ, wanted) >= wanted &&
      ::write(fds[1], data.data(), data.size()) == static_cast<ssize_t>(data.size())) {
    ::close(fds[1]);
    fds[1] = -1;
    result = fromPath("/proc/self/fd/" + std::to_string(fds[0]));
  }
  if (fds[1] >= 0) ::close(fds[1]);
  ::close(fds[0]);
  return result;
}

// Through a regular file, rewritten for each input.
Expected<WAVData> fromFile(std::span<const uint8_t> data) {
  static const std::string name = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/wav_structure_XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    check(fd >= 0, "a temporary file can be made");
    ::close(fd);
    static const std::string removed = pattern;
    std::atexit([] { ::unlink(removed.c_str()); });
    return pattern;
  }();
  const int fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  check(fd >= 0, "the temporary file opens");
  check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()),
        "the temporary file is written");
  ::close(fd);
  return fromPath(name);
}

void checkOutcome(const Expected<WAVData>& result, size_t size) {
  checkReadOutcome(result, path, static_cast<double>(size) * 96 + 64);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  std::minstd_rand random(seed);
  if (LLVMFuzzerMutate != nullptr && random() % 5 == 0) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  File file = split(std::span(data, size));
  const int changes = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < changes; ++i) (void)mutateStructure(file, random);
  const Bytes out = join(file);
  if (out.size() > maxSize) return size;
  std::copy(out.begin(), out.end(), data);
  return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const uint32_t rate = kestrune::fuzz::lowestDeclaredRate(bytes);
  // Rates below 1000 Hz are refused, so the conversion multiplies by at most 96.
  const uint64_t lowest = std::max<uint64_t>(rate, 1000);
  const uint64_t ratio = rate == 0 || lowest >= kestrune::workingRate
                             ? 1
                             : (kestrune::workingRate + lowest - 1) / lowest;
  if (uint64_t{size} * ratio > maxConvertedSamples) return -1;

  const auto raw = std::as_bytes(bytes);
  kestrune::wav::MemorySource memory(raw);
  const auto whole = kestrune::wav::ParseWAV(memory, path);
  checkOutcome(whole, size);

  kestrune::test::UnsizedSource unsized(raw);
  check(same(kestrune::wav::ParseWAV(unsized, path), whole),
        "a source that cannot tell its size reads the same");
  if (const auto piped = fromPipe(bytes)) check(same(*piped, whole), "a pipe reads the same");
  check(same(fromFile(bytes), whole), "a regular file reads the same");

  // A disk failing at the file header, at the first chunk, half way, at the last byte and at a
  // byte picked by the input's own content.
  uint64_t hash = 1469598103934665603u;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 1099511628211u;
  const std::string readError = "failed to read file " + std::string(path) + ": read " +
                                std::string(path) + ": input/output error";
  for (const uint64_t failAt :
       {uint64_t{0}, uint64_t{12}, uint64_t{size / 2}, uint64_t{size - std::min<size_t>(size, 1)},
        size == 0 ? 0 : hash % size}) {
    kestrune::test::ReadErrorSource failing(raw, failAt, path);
    const auto result = kestrune::wav::ParseWAV(failing, path);
    if (failing.Failed()) {
      check(!result && result.error().message == readError,
            "a read that fails ends the reading with the read error");
    } else {
      check(same(result, whole), "a failure at a byte never needed changes nothing");
    }
  }
  return 0;
}
