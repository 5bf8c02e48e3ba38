// The one reader of the files the program reads back: only a regular file,
// never by a last link, never waiting on a FIFO.
#include "core/util/read_all.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/util/error.hpp"
#include "tests/support/fifo_trap.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using zelto::test::TempDir;
using zelto::test::write_file;
namespace fs = std::filesystem;

namespace {

// What the reader gave: the text, "(none)" or "error: <message>".
std::string read_outcome(const fs::path& path, std::size_t max_bytes = SIZE_MAX) {
  // A missing file is the only outcome that comes back empty, and the others are thrown as Error.
  // The three outcomes are folded into one string so the table compares a single value.
  try {
    std::optional<std::string> text = read_regular_file(path, max_bytes);
    return text ? *text : "(none)";
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

// Only plain.json and empty.json are read, and the empty file gives an empty text, not "(none)".
TEST(ReadRegularFile, OnlyARegularFileIsRead) {
  TempDir tmp;
  write_file(tmp / "plain.json", "{\"a\":1}");
  write_file(tmp / "empty.json", "");
  // The folder is refused with the system's "Is a directory" text, unlike the FIFO and the links,
  // which get the reader's own words.
  fs::create_directory(tmp / "folder");
  ASSERT_TRUE(test::make_fifo(tmp / "fifo"));
  // Even a link to a regular file is refused, just as the links to the FIFO and to nothing are.
  fs::create_symlink(tmp / "plain.json", tmp / "link-to-plain");
  fs::create_symlink(tmp / "fifo", tmp / "link-to-fifo");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"plain.json", "{\"a\":1}"},
      {"empty.json", ""},
      {"missing.json", "(none)"},
      {"folder", "error: read " + (tmp / "folder").string() + ": Is a directory (os error 21)"},
      {"fifo", "error: read " + (tmp / "fifo").string() + ": not a regular file"},
      {"link-to-plain", "error: read " + (tmp / "link-to-plain").string() + ": not a regular file (a symbolic link)"},
      {"link-to-fifo", "error: read " + (tmp / "link-to-fifo").string() + ": not a regular file (a symbolic link)"},
      {"dangling", "error: read " + (tmp / "dangling").string() + ": not a regular file (a symbolic link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // Every case runs inside test::returns_by_itself, given the FIFO's path, and must report true,
    // so no case may hang on the FIFO, the link to it included.
    EXPECT_TRUE(test::returns_by_itself(tmp / "fifo", [&] { got = read_outcome(tmp / c.name); }));
    EXPECT_EQ(got, c.want);
  }
}

// The bound is inclusive: a 100-byte file passes a bound of 100 and is refused at 99.
TEST(ReadRegularFile, AFileOverTheBoundIsRefused) {
  TempDir tmp;
  write_file(tmp / "f", std::string(100, 'x'));
  EXPECT_EQ(read_outcome(tmp / "f", 100), std::string(100, 'x'));
  EXPECT_EQ(read_outcome(tmp / "f", 99), "error: read " + (tmp / "f").string() + ": larger than 99 bytes");
}
