// The bash completion script against the option table, as the manual page is checked against
// the help screen: the script offers every option of the table and no other, completes a
// value exactly for the options that take one, and offers the sample rates and bit depths the
// capture accepts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "kestrune/wav.h"
#include "main/capture.h"
#include "main/options.h"
#include "tests/support/run_process.h"

namespace kestrune::main {
namespace {

const std::string script = KESTRUNE_SOURCE_DIR "/tools/completion/kestrune";
const std::string bash = "/bin/bash";

// What the script holds, one line each: its option list; the values it offers after
// --sample-rate and after --bit-depth; then, for each option of its list, "value" or "flag".
std::vector<std::string> scriptAnswers() {
  const std::string probe =
      "source \"$1\"\n"
      "echo \"${_kestrune_options[*]}\"\n"
      "COMPREPLY=(); _kestrune_value --sample-rate ''; echo \"${COMPREPLY[*]}\"\n"
      "COMPREPLY=(); _kestrune_value --bit-depth ''; echo \"${COMPREPLY[*]}\"\n"
      "for o in \"${_kestrune_options[@]}\"; do\n"
      "  COMPREPLY=(); if _kestrune_value \"$o\" ''; then echo value; else echo flag; fi\n"
      "done\n";
  const auto run = test::RunProcess({bash, "-c", probe, "probe", script});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

template <class Values>
std::string joined(const Values& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
  }
  return out;
}

TEST(CompletionScript, OffersTheOptionTableAndTheAcceptedValues) {
  if (::access(bash.c_str(), X_OK) != 0) GTEST_SKIP() << bash << " is not installed";
  const std::vector<std::string> answers = scriptAnswers();
  ASSERT_EQ(answers.size(), 3 + optionCount);

  std::string names;
  for (const OptionSpec& option : optionTable) {
    if (!names.empty()) names += ' ';
    names += "--";
    names += option.name;
  }
  EXPECT_EQ(answers[0], names) << "the script's options are not the table's";
  EXPECT_EQ(answers[1], joined(validSampleRates));
  EXPECT_EQ(answers[2], joined(wav::writableBitDepths));
  for (size_t i = 0; i < optionCount; ++i) {
    SCOPED_TRACE(std::string(optionTable[i].name));
    EXPECT_EQ(answers[3 + i], TakesValue(optionTable[i]) ? "value" : "flag");
  }
}

}  // namespace
}  // namespace kestrune::main
