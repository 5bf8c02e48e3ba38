/*
 * Converts between local paths and file URI lists. file_uri percent-escapes every byte other than
 * letters, digits and "/~-_.", and the list writers join URIs with CRLF or in the copied-files
 * form. file_paths_of reads back only file URIs that name this host and decode cleanly, which
 * RoundTrip confirms for spaces, UTF-8, '%' and newlines.
 */
#include "core/files/uri_list.hpp"

#include <gtest/gtest.h>

namespace zelto::files {
namespace {

TEST(UriList, FileUrisEscapeEverythingButPlainBytes) {
  EXPECT_EQ(file_uri("/home/me/a b.txt"), "file:///home/me/a%20b.txt");
  EXPECT_EQ(file_uri("/tmp/中文#?%.png"), "file:///tmp/%E4%B8%AD%E6%96%87%23%3F%25.png");
  EXPECT_EQ(file_uri("/x/a~b-c_d.e"), "file:///x/a~b-c_d.e");
  EXPECT_EQ(uri_list_text({"file:///a", "file:///b"}), "file:///a\r\nfile:///b\r\n");
  EXPECT_EQ(gnome_copied_files_text({"file:///a", "file:///b"}), "copy\nfile:///a\nfile:///b");
}

TEST(UriList, PathsOfThisHostOnly) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///a%20b.txt\r\nfile:///c\r\n", {"/a b.txt", "/c"}},
      {"# a comment\nfile:///x\n\n", {"/x"}},
      {"file://localhost/l\nfile://LOCALHOST/L", {"/l", "/L"}},
      {"file://desk/mine\nfile://other/theirs", {"/mine"}},
      {"copy\nfile:///copied\nfile:///two", {"/copied", "/two"}},
      {"cut\nfile:///moved", {"/moved"}},
      {"https://example.com/a\nftp:///x\nfile:relative\nfile://", {}},
      {"FILE:///upper", {"/upper"}},
      {"file:///bad%zz\nfile:///nul%00x\nfile:///cut%2\nfile:///q?x=1", {}},
      {"plain text, not a list", {}},
      {"", {}},
      {"  file:///spaced  \r\n", {"/spaced"}},
  };
  // With host "desk", URIs with an empty host, localhost in any case, or "desk" are kept.
  // Comments, blank lines and copy/cut headers are skipped. Other hosts, other schemes, bad or cut
  // escapes, %00 and queries are dropped.
  for (const auto& c : cases) EXPECT_EQ(file_paths_of(c.list, "desk"), c.paths) << c.list;
  // Without a known host name, only local forms count.
  EXPECT_EQ(file_paths_of("file://desk/mine\nfile:///ok", ""), std::vector<std::string>{"/ok"});
}

TEST(UriList, RoundTrip) {
  for (std::string p : {"/a b/c", "/tmp/中文.png", "/x/%41", "/new\nline"}) {
    EXPECT_EQ(file_paths_of(uri_list_text({file_uri(p)}), "h"), std::vector<std::string>{p}) << p;
  }
}

}  // namespace
}  // namespace zelto::files
