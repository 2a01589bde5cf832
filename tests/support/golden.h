// Files in tests/golden/, which outputs are compared with byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrune::test {

inline std::string ReadGolden(const std::string& name) {
  std::ifstream file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/golden/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << "cannot open golden file " << name;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Equal texts, or a failure naming the first offset where they differ.
inline void ExpectSameBytes(const std::string& got, const std::string& want) {
  if (got == want) return;
  const auto mismatch = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto offset = mismatch.first - got.begin();
  ADD_FAILURE() << "first difference at byte " << offset << "\n--- got:\n"
                << got << "\n--- want:\n"
                << want;
}

}  // namespace kestrune::test
