// The texts that name the output depths against the writer's table of depths, their one home:
// the option's usage text (and with it the help screen and its golden file) and the manual
// page's entry for the option. The completion script is checked against the same table in
// completion_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kestrune/wav.h"
#include "main/options.h"
#include "tests/support/temp_dir.h"

namespace kestrune::main {
namespace {

// The depths as decimal numbers, `separator` between them and `last` before the last one.
std::string depthList(std::string_view separator, std::string_view last) {
  std::string out;
  for (size_t i = 0; i < wav::writableBitDepths.size(); ++i) {
    if (i > 0) out += i + 1 == wav::writableBitDepths.size() ? last : separator;
    out += std::to_string(wav::writableBitDepths[i]);
  }
  return out;
}

// The roff source of the manual page's entry for --bit-depth, up to the next entry.
std::string bitDepthEntry() {
  const auto bytes = test::ReadFileBytes(KESTRUNE_SOURCE_DIR "/kestrune.1");
  const std::string page(bytes.begin(), bytes.end());
  const auto start = page.find(".BI \\-\\-bit\\-depth ");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("\n.TP\n", start) - start);
}

TEST(DepthTexts, NameEveryDepthOfTheWriterAndNoOther) {
  EXPECT_EQ(Row(OptionId::bitDepth).usage, "Output bit depth (" + depthList(", ", ", ") + " bit)");
  const std::string entry = bitDepthEntry();
  ASSERT_FALSE(entry.empty()) << "the manual page has no --bit-depth entry";
  for (const std::string& text : {"always signed integer PCM: " + depthList(", ", " or ") + ".",
                                  "Valid options: [" + depthList(" ", " ") + "]"}) {
    EXPECT_NE(entry.find(text), std::string::npos) << "no \"" << text << "\" in:\n" << entry;
  }
}

}  // namespace
}  // namespace kestrune::main
