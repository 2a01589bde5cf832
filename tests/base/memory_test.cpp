// The samples a run may hold, from the machine's physical memory: checked against the kernel's
// own account of that memory in /proc/meminfo, read independently of sysconf.
#include "pkg/base/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrune {
namespace {

TEST(SamplesThisMachineHolds, IsThePhysicalMemoryAt25BytesASample) {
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
  const double expected = static_cast<double>(totalKiB) * 1024.0 / 25.0;
  const auto got = static_cast<double>(SamplesThisMachineHolds());
  // The same memory counted in pages and in KiB: equal to well within a page per sample.
  EXPECT_NEAR(got, expected, expected * 1e-6 + 200.0);
}

}  // namespace
}  // namespace kestrune
