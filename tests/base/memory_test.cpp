// The samples a run may hold, from the machine's physical memory: checked against the kernel's
// own account of that memory in /proc/meminfo, read independently of sysconf.
#include "pkg/base/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace kestrune {
namespace {

TEST(SamplesThisMachineHolds, IsThePhysicalMemoryOverTheBytesOfASample) {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  uint64_t totalKiB = 0;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "MemTotal:") fields >> totalKiB;
  }
  if (totalKiB == 0) GTEST_SKIP() << "no MemTotal in /proc/meminfo here";
  for (const uint64_t bytesPerSample : {1u, 25u, 1000u}) {
    const double expected =
        static_cast<double>(totalKiB) * 1024.0 / static_cast<double>(bytesPerSample);
    const auto got = static_cast<double>(SamplesThisMachineHolds(bytesPerSample));
    // The same memory counted in pages and in KiB: equal to well within a page per sample.
    EXPECT_NEAR(got, expected, expected * 1e-6 + 200.0) << bytesPerSample << " bytes a sample";
  }
}

TEST(SamplesMemoryHolds, RoundsDownAndNeverDividesByZero) {
  EXPECT_EQ(SamplesMemoryHolds(99, 25), 3);
  EXPECT_EQ(SamplesMemoryHolds(24, 25), 0);
  EXPECT_EQ(SamplesMemoryHolds(7, 0), 7);
  EXPECT_EQ(SamplesMemoryHolds(std::numeric_limits<uint64_t>::max(), 1),
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace kestrune
