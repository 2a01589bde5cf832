// Replacing output files: what each way of writing leaves before and after its commit, and the
// pair commit putting the earlier companion back when the IR cannot take its place.
#include "pkg/output/replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/output/target.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"

namespace kestrune::output {
namespace {

using test::Bytes;
using test::NamesIn;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// Writes real files in a temporary directory and checks what stands under each name before a
// commit, after it, and when it fails. The helpers copy text into an owned buffer for write,
// resolve and open an output in one step, and turn a result into comparable text. A test opens its
// outputs, writes to them and passes them to CommitPair, then compares file contents and the
// directory listing. The order matters, since an output destroyed before its commit must leave the
// earlier file alone.
FileBytes bytesOf(const std::string& text) {
  FileBytes b{std::make_unique<std::byte[]>(text.size()), text.size()};
  std::memcpy(b.data.get(), text.data(), text.size());
  return b;
}

Bytes asBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Returns null after recording a failure, so callers must assert on the result before using it.
std::unique_ptr<Output> opened(const std::string& path) {
  auto target = Resolve(path);
  EXPECT_TRUE(target) << target.error().message;
  if (!target) return nullptr;
  auto out = Open(std::move(*target), 4);
  EXPECT_TRUE(out) << out.error().message;
  return out ? std::move(*out) : nullptr;
}

// Mapping success to a fixed text lets one EXPECT_EQ check both the outcome and the exact message.
std::string errorOf(const Expected<>& result) {
  return result ? std::string("(no error)") : result.error().message;
}

TEST(Open, AFileTakesItsPlaceOnlyAtTheCommitAndNeverWhenDestroyedBefore) {
  TempDir dir;
  const std::string path = dir.file("ir.wav");
  WriteFileBytes(path, asBytes("earlier"));
  {
    // The output lives only in this block, so the closing brace destroys it without a commit.
    auto out = opened(path);
    ASSERT_TRUE(out);
    uint64_t written = 0;
    ASSERT_TRUE(out->write(bytesOf("half"), written));
    EXPECT_EQ(written, 4u);
    // Two names: the untouched "ir.wav" and the temporary one.
    EXPECT_EQ(NamesIn(dir.path()).size(), 2u) << "the new file waits under a temporary name";
  }
  EXPECT_EQ(ReadFileBytes(path), asBytes("earlier")) << "destroyed before its commit";
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"ir.wav"});

  auto out = opened(path);
  ASSERT_TRUE(out);
  uint64_t written = 0;
  ASSERT_TRUE(out->write(bytesOf("newer"), written));
  // A null companion commits the one output alone.
  EXPECT_EQ(errorOf(CommitPair(*out, nullptr)), "(no error)");
  EXPECT_EQ(ReadFileBytes(path), asBytes("newer"));
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"ir.wav"});
}

TEST(CommitPair, TheEarlierCompanionComesBackWhenTheIRCannotTakeItsPlace) {
  struct Case {
    const char* name;
    bool earlierCompanion;
  };
  for (const Case c : {Case{"an earlier companion", true}, Case{"no companion before", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ir = dir.file("ir.wav");
    const std::string companion = dir.file("ir_mpt.wav");
    WriteFileBytes(ir, asBytes("old ir"));
    if (c.earlierCompanion) WriteFileBytes(companion, asBytes("old mpt"));
    // Both outputs are opened and written while the IR's name is still a plain file, so that the
    // obstacle put there later is met only by the commit.
    auto irOut = opened(ir);
    auto companionOut = opened(companion);
    ASSERT_TRUE(irOut && companionOut);
    uint64_t written = 0;
    ASSERT_TRUE(irOut->write(bytesOf("new ir"), written));
    ASSERT_TRUE(companionOut->write(bytesOf("new mpt"), written));
    // A directory that is not empty now stands at the IR's name: no file is renamed over it.
    std::filesystem::remove(ir);
    std::filesystem::create_directory(ir);
    // The file inside is what makes the directory non-empty.
    WriteFileBytes(ir + "/keep", asBytes("x"));

    // CommitPair only borrows the companion; this test still owns both outputs and destroys them
    // below.
    const auto committed = CommitPair(*irOut, companionOut.get());
    EXPECT_EQ(errorOf(committed), "rename " + ir + ": is a directory");
    if (c.earlierCompanion) {
      EXPECT_EQ(ReadFileBytes(companion), asBytes("old mpt"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(companion)) << "the new companion alone is removed";
    }
    // Both outputs are destroyed before the listing, so that it shows what remains once they have
    // cleaned up.
    irOut.reset();
    companionOut.reset();
    const auto names = NamesIn(dir.path());
    // The directory at the IR's name is always there, and the restored companion makes two.
    EXPECT_EQ(names.size(), c.earlierCompanion ? 2u : 1u) << "no temporary name is left";
  }
}

TEST(Resolve, NamesEachKindOfOutput) {
  TempDir dir;
  WriteFileBytes(dir.file("file.wav"), asBytes("x"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // The link's target is relative, so it is looked up in the directory that holds the link.
  std::filesystem::create_symlink("file.wav", dir.file("link.wav"));
  struct Case {
    std::string path;
    Kind kind;
    bool exists;
  };
  const Case cases[] = {
      {dir.file("file.wav"), Kind::file, true}, {dir.file("new.wav"), Kind::file, false},
      {dir.file("link.wav"), Kind::file, true}, {dir.file("fifo"), Kind::stream, true},
      {"/dev/null", Kind::stream, true},        {"/dev/stdout", Kind::standardOutput, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto target = Resolve(c.path);
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(target->kind, c.kind);
    // An id is expected just where the row says the target exists; "/dev/stdout" is marked as not
    // existing and must have none.
    EXPECT_EQ(target->id().has_value(), c.exists);
  }
  // Both names of one file lead to one file.
  EXPECT_EQ(Resolve(dir.file("link.wav"))->id(), Resolve(dir.file("file.wav"))->id());
}

}  // namespace
}  // namespace kestrune::output
