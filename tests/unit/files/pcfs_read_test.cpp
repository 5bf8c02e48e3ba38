// The read side of the file-system service: list, walk, stat, paging, roots.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "tests/unit/files/pcfs_fixture.hpp"

namespace zelto::files::testing {
namespace {

using PcfsRead = PcfsTest;

// Names sort by raw bytes, so ".hidden" comes first, and "B.txt" and "Folder" come before the
// lowercase names.
TEST_F(PcfsRead, ListSortsByBytesAndDescribesEntries) {
  write_file(d() / "b.txt", "12345");
  write_file(d() / "B.txt");
  write_file(d() / "a.txt");
  write_file(d() / ".hidden");
  fs::create_directory(d() / "Folder");
  fs::create_symlink(d() / "Folder", d() / "link-to-folder");
  fs::create_symlink(d() / "nowhere", d() / "dangling");
  // UTIME_OMIT leaves the access time alone. A modification time of 1,700,000,000 s plus
  // 123,456,789 ns is reported as "m" in whole milliseconds: 1,700,000,000,123.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d() / "b.txt").c_str(), times, 0), 0);

  PcfsReply r = call({{"t", "fs"}, {"rid", "7"}, {"op", "list"}, {"path", "D:/"}});
  EXPECT_EQ(r.object, json::object());
  json entries = payload_json(r);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e["n"]);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B.txt", "Folder", "a.txt", "b.txt", "dangling",
                                             "link-to-folder"}));
  EXPECT_EQ(entries[4], (json{{"n", "b.txt"}, {"d", false}, {"s", 5}, {"m", 1'700'000'000'123ULL}, {"h", false}}));
  EXPECT_EQ(entries[0]["h"], true);
  EXPECT_EQ(entries[2]["d"], true);
  // Folders report "s" as 0, not the size of their contents.
  EXPECT_EQ(entries[2]["s"], 0);
  EXPECT_EQ(entries[6]["d"], true) << "a link to a folder is described by its target";
  EXPECT_EQ(entries[5]["d"], false) << "a dangling link is described by itself";
  // Sorted keys, compact.
  std::string text(r.payload.begin(), r.payload.end());
  // The serialized keys come out in alphabetical order (d, h, m, n, s) with no spaces, so the
  // payload begins with the first entry's d and h.
  EXPECT_EQ(text.rfind("[{\"d\":false,\"h\":true,\"m\":", 0), 0u) << text;
}

// The name contains a byte that is not valid UTF-8. It is replaced rather than rejected, so the
// entry's "n" is still a valid JSON string.
TEST_F(PcfsRead, ListOfANonUtf8NameIsLossy) {
  write_file(d() / "caf\xe9.txt");
  // A backslash root is accepted just as "D:/" is.
  json entries = payload_json(call({{"op", "list"}, {"path", "D:\\"}}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["n"], "caf\xEF\xBF\xBD.txt");
}

// Pages hold 3000 entries. With 7001 files, offsets 0, 3000 and 6000 give 3000, 3000 and 1001
// entries. `next` appears only while entries remain after the page. Negative, fractional, string
// and null offsets all act as 0. An offset at or past the count gives an empty page with no
// `next`.
TEST_F(PcfsRead, ListPagesOf3000) {
  make_files(d(), 7001);
  struct Case {
    json offset;
    std::size_t count;
    std::optional<std::uint64_t> next;
  } cases[] = {
      {0, 3000, 3000}, {3000, 3000, 6000}, {6000, 1001, std::nullopt}, {9000, 0, std::nullopt},
      {-5, 3000, 3000}, {2.5, 3000, 3000}, {"10", 3000, 3000}, {nullptr, 3000, 3000},
      {7001, 0, std::nullopt}, {7000, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    PcfsReply r = call({{"op", "list"}, {"path", "D:/"}, {"offset", c.offset}});
    json page = payload_json(r);
    EXPECT_EQ(page.size(), c.count) << c.offset;
    if (c.next) {
      EXPECT_EQ(r.object, (json{{"next", *c.next}})) << c.offset;
    } else {
      EXPECT_EQ(r.object, json::object()) << c.offset;
    }
  }
  // Pages join up in byte order without gaps.
  PcfsReply first = call({{"op", "list"}, {"path", "D:/"}, {"offset", 2999}});
  json page = payload_json(first);
  EXPECT_EQ(page[0]["n"], "f02999");
  EXPECT_EQ(page[1]["n"], "f03000");
  EXPECT_EQ(payload_json(call({{"op", "list"}, {"path", "D:/"}, {"offset", 6000}}))[0]["n"], "f06000");
  EXPECT_EQ(payload_json(call({{"op", "list"}, {"path", "D:/"}, {"offset", 7000}}))[0]["n"], "f07000");
}

TEST_F(PcfsRead, OffsetAbsentCountsAsZero) {
  make_files(d(), 3);
  EXPECT_EQ(payload_json(call({{"op", "list"}, {"path", "D:/"}})).size(), 3u);
}

// A page never grows past one sealed frame; `next` names the first entry left out.
TEST_F(PcfsRead, PagesAreCappedBySize) {
  // Each entry here is around 150 bytes of JSON, so a 1500-byte frame holds fewer than ten
  // entries, and the 50 files span several pages.
  make_files(d(), 50, std::string(100, 'n'));
  PcfsLimits limits;
  limits.frame_plaintext = 1500;
  std::string rid = "request-id";
  std::uint64_t offset = 0;
  std::vector<std::string> seen;
  // The guard caps the loop at 100 pages, so a reply that never drops `next` cannot hang the test.
  for (int guard = 0; guard < 100; ++guard) {
    PcfsReply r = call({{"op", "list"}, {"path", "D:/"}, {"offset", offset}, {"rid", rid}}, limits);
    // This rebuilds the header a response frame would carry (the reply object plus t, rid and ok).
    // It then checks that a 4-byte allowance, that header and the payload together fit
    // frame_plaintext.
    json header = r.object;
    header["t"] = "fs.res";
    header["rid"] = rid;
    header["ok"] = true;
    EXPECT_LE(4 + header.dump().size() + r.payload.size(), limits.frame_plaintext);
    json page = payload_json(r);
    EXPECT_GE(page.size(), 1u);
    for (const auto& e : page) seen.push_back(e["n"]);
    if (!r.object.contains("next")) break;
    offset = r.object["next"];
    // `next` always equals the count seen so far, so no entry is skipped or repeated between
    // pages.
    EXPECT_EQ(offset, seen.size());
  }
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// Long relative paths would make 3000 walk entries larger than a frame.
TEST_F(PcfsRead, WalkPageOfLongPathsFitsTheRealFrameLimit) {
  // Each relative file path is 200+1+200+1+200+1+205 = 808 bytes, so 3000 entries would need over
  // 2.4 MB of payload. The page must therefore stop short of 3000, at a size the default limit
  // allows.
  fs::path deep = d() / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c');
  fs::create_directories(deep);
  make_files(deep, 3000, std::string(200, 'f'));
  PcfsReply r = call({{"op", "walk"}, {"path", "D:/"}, {"rid", "r"}});
  json page = payload_json(r);
  ASSERT_TRUE(r.object.contains("next"));
  EXPECT_LT(page.size(), 3000u);
  EXPECT_EQ(r.object["next"], page.size());
  // Here 64 bytes stands in for the header instead of rebuilding it as the previous test does.
  EXPECT_LE(4 + 64 + r.payload.size(), PcfsLimits{}.frame_plaintext);
  std::size_t total = page.size();
  while (r.object.contains("next")) {
    r = call({{"op", "walk"}, {"path", "D:/"}, {"rid", "r"}, {"offset", r.object["next"]}});
    EXPECT_LE(4 + 64 + r.payload.size(), PcfsLimits{}.frame_plaintext);
    total += payload_json(r).size();
  }
  // The total is 3000 files plus the three nested folders a, b and c.
  EXPECT_EQ(total, 3003u);
}

// OS failures come back as their system message with the errno number (ENOTDIR is 20).
// Path-validation failures come back as fixed messages. A missing folder and an unmapped drive
// letter give the same text. A non-string path counts as absent.
TEST_F(PcfsRead, ListErrors) {
  write_file(d() / "file.txt");
  EXPECT_EQ(error_of({{"op", "list"}, {"path", "D:/file.txt"}}), "Not a directory (os error 20)");
  EXPECT_EQ(error_of({{"op", "list"}, {"path", "D:/missing"}}), "找不到这个位置");
  EXPECT_EQ(error_of({{"op", "list"}, {"path", "Q:/"}}), "找不到这个位置");
  EXPECT_EQ(error_of({{"op", "list"}, {"path", "C:relative"}}), "路径必须是绝对路径");
  EXPECT_EQ(error_of({{"op", "list"}, {"path", "\\\\host\\share"}}), "不支持网络路径");
  EXPECT_EQ(error_of({{"op", "list"}, {"path", "//host/share"}}), "不支持网络路径");
  EXPECT_EQ(error_of({{"op", "list"}, {"path", "C:/a/../b"}}), "路径无效");
  EXPECT_EQ(error_of({{"op", "list"}, {"path", ""}}), "路径无效");
  EXPECT_EQ(error_of({{"op", "list"}}), "缺少参数 path");
  EXPECT_EQ(error_of({{"op", "list"}, {"path", 5}}), "缺少参数 path");
  // The fault makes opening D:'s own folder fail with EACCES, which maps to the permission
  // message.
  fail_on(FsCall::open_dir, d(), EACCES);
  EXPECT_EQ(error_of({{"op", "list"}, {"path", "D:/"}}), "没有权限");
}

// Walk entries carry only p, d and s. "p" is relative to the requested folder and uses forward
// slashes even when the request used backslashes.
TEST_F(PcfsRead, WalkIsDepthFirstWithRelativeSlashPaths) {
  fs::create_directories(d() / "top" / "a" / "inner");
  write_file(d() / "top" / "a" / "inner" / "x.txt", "xyz");
  write_file(d() / "top" / "b.txt", "12");
  fs::create_symlink(d(), d() / "top" / "loop");
  PcfsReply r = call({{"op", "walk"}, {"path", "D:\\top"}});
  EXPECT_EQ(r.object, json::object());
  json entries = payload_json(r);
  std::map<std::string, json> by_path;
  std::vector<std::string> order;
  for (const auto& e : entries) {
    by_path[e["p"]] = e;
    order.push_back(e["p"]);
  }
  ASSERT_EQ(entries.size(), 5u) << entries.dump();
  EXPECT_EQ(by_path["a/inner/x.txt"], (json{{"p", "a/inner/x.txt"}, {"d", false}, {"s", 3}}));
  EXPECT_EQ(by_path["a"]["d"], true);
  EXPECT_EQ(by_path["b.txt"]["s"], 2);
  // The loop link points back at D:'s root. Because it is reported as a plain entry and not
  // entered, the walk ends with five entries instead of recursing.
  EXPECT_EQ(by_path["loop"]["d"], false) << "links are not followed";
  // Each folder's entries follow it at once.
  auto pos = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
  // Depth-first order: a's whole subtree comes right after a, wherever b.txt lands.
  EXPECT_EQ(pos("a/inner"), pos("a") + 1);
  EXPECT_EQ(pos("a/inner/x.txt"), pos("a") + 2);
}

TEST_F(PcfsRead, WalkFailsAsAWholeOnAnUnreadableSubFolder) {
  fs::create_directories(d() / "t" / "locked");
  write_file(d() / "t" / "ok.txt");
  fail_on(FsCall::open_dir, d() / "t" / "locked", EACCES);
  // One denied subfolder fails the whole walk rather than returning the entries that could be
  // read.
  EXPECT_EQ(error_of({{"op", "walk"}, {"path", "D:/t"}}), "没有权限");
  // An empty std::function turns the hook off again, so later calls see no faults.
  fault = nullptr;
  // A file standing where a folder must be.
  EXPECT_EQ(error_of({{"op", "walk"}, {"path", "D:/t/ok.txt"}}), "Not a directory (os error 20)");
}

// Ten folders plus 10 × 4,999 files is exactly 50,000 entries, which is allowed. Offset 48000 gets
// the last 2000 with no `next`. One more file makes 50,001, and then even the first page fails.
TEST_F(PcfsRead, WalkLimitIsFiftyThousandEntries) {
  // 10 folders of 4,999 files: 50,000 entries.
  for (int i = 0; i < 10; ++i) {
    fs::path sub = d() / ("sub" + std::to_string(i));
    fs::create_directory(sub);
    make_files(sub, 4999);
  }
  PcfsReply first = call({{"op", "walk"}, {"path", "D:/"}});
  EXPECT_EQ(payload_json(first).size(), 3000u);
  EXPECT_EQ(first.object, (json{{"next", 3000}}));
  PcfsReply last = call({{"op", "walk"}, {"path", "D:/"}, {"offset", 48000}});
  EXPECT_EQ(payload_json(last).size(), 2000u);
  EXPECT_EQ(last.object, json::object());

  write_file(d() / "sub9" / "one-more");
  EXPECT_EQ(error_of({{"op", "walk"}, {"path", "D:/"}}), "文件太多（超过 5 万个）");
}

// Entries whose metadata cannot be read neither count toward the limit nor
// end the folder early: the walk reads on until the limit is really passed.
TEST_F(PcfsRead, WalkReadsOnPastEntriesItCannotDescribe) {
  fs::create_directory(d() / "w");
  make_files(d() / "w", 8);
  // The first four entries in the folder's own order cannot be described.
  std::vector<std::string> order;
  // The broken files are the first four in directory_iterator's order. This checks that failures
  // at the start of a folder do not end it early.
  for (const auto& entry : fs::directory_iterator(d() / "w")) order.push_back(entry.path().filename().string());
  ASSERT_EQ(order.size(), 8u);
  std::set<std::string> broken(order.begin(), order.begin() + 4);
  // The lambda captures `broken` by reference. That is fine because the fault is only called
  // during this test's own requests.
  fault = [&](FsCall call, const std::string& path) {
    return call == FsCall::lstat && broken.count(fs::path(path).filename().string()) ? EACCES : 0;
  };
  std::set<std::string> readable;
  for (std::size_t i = 4; i < order.size(); ++i) readable.insert(order[i]);

  struct Case {
    std::size_t limit;
    bool too_many;
  } cases[] = {{3, true}, {4, false}, {5, false}};
  for (const auto& c : cases) {
    PcfsLimits limits;
    limits.walk_entries = c.limit;
    std::optional<PcfsReply> r;
    std::string error;
    try {
      r = call({{"op", "walk"}, {"path", "D:/w"}}, limits);
    } catch (const Error& err) {
      error = err.what();
    }
    if (c.too_many) {
      EXPECT_EQ(error, "文件太多（超过 5 万个）") << c.limit;
      continue;
    }
    ASSERT_TRUE(r) << c.limit << ": " << error;
    std::set<std::string> names;
    for (const auto& item : payload_json(*r)) names.insert(item["p"]);
    EXPECT_EQ(names, readable) << c.limit;
  }
}

// stat returns its entry in the reply object under "e" and sends no payload. A missing item or an
// unmapped drive gives e = null rather than an error. A drive root is named like "D:/" and is a
// folder. A path that passes through a file still fails with ENOTDIR.
TEST_F(PcfsRead, StatOfFilesRootsAndMissingItems) {
  write_file(d() / "a.txt", "abc");
  PcfsReply r = call({{"op", "stat"}, {"path", "D:/a.txt"}});
  EXPECT_EQ(r.object["e"]["n"], "a.txt");
  EXPECT_EQ(r.object["e"]["s"], 3);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(call({{"op", "stat"}, {"path", "D:/missing.txt"}}).object, (json{{"e", nullptr}}));
  EXPECT_EQ(call({{"op", "stat"}, {"path", "Q:/x"}}).object, (json{{"e", nullptr}}));
  json root = call({{"op", "stat"}, {"path", "D:/"}}).object["e"];
  EXPECT_EQ(root["n"], "D:/");
  EXPECT_EQ(root["d"], true);
  EXPECT_EQ(error_of({{"op", "stat"}, {"path", "D:/a.txt/x"}}), "Not a directory (os error 20)");
}

// EnvVar sets a variable for its scope, or unsets it when value is null. Its destructor restores
// the earlier value, or removes the variable if it had none. name_ is kept as a pointer, so the
// name must outlive the object; string literals do.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// With USERPROFILE unset, home comes from HOME and is translated into drive form, so d()/me
// becomes "D:\me". Volumes list that home first as a "place" with zero sizes, then each drive in
// letter order. Every returned path passes validate_path.
TEST_F(PcfsRead, RootsListHomeThenReadableDrivesWithSizes) {
  fs::create_directory(d() / "me");
  EnvVar profile("USERPROFILE", nullptr);
  EnvVar home("HOME", (d() / "me").c_str());
  json roots = call({{"op", "roots"}}).object;
  EXPECT_EQ(roots["home"], "D:\\me");
  json volumes = roots["volumes"];
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0], (json{{"name", "主目录"}, {"path", "D:\\me"}, {"total", 0}, {"free", 0}, {"kind", "place"}}));
  EXPECT_EQ(volumes[1]["name"], "D:");
  EXPECT_EQ(volumes[1]["path"], "D:\\");
  EXPECT_EQ(volumes[1]["kind"], "drive");
  EXPECT_GT(volumes[1]["total"].get<std::uint64_t>(), 0u);
  EXPECT_LE(volumes[1]["free"].get<std::uint64_t>(), volumes[1]["total"].get<std::uint64_t>());
  EXPECT_EQ(volumes[2]["path"], "E:\\");
  for (const auto& v : volumes) EXPECT_NO_THROW(validate_path(v["path"].get<std::string>()));

  // A drive whose folder cannot be read is left out; sizes are 0 when unknown.
  fs::remove(e());
  fail_on(FsCall::statvfs, d(), EIO);
  volumes = call({{"op", "roots"}}).object["volumes"];
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[1]["total"], 0);
  EXPECT_EQ(volumes[1]["free"], 0);
}

TEST_F(PcfsRead, HomeComesFromUserProfileFirst) {
  {
    // A set USERPROFILE wins over HOME and is returned as given.
    EnvVar profile("USERPROFILE", "E:\\Users\\me");
    EnvVar home("HOME", (d() / "x").c_str());
    EXPECT_EQ(call({{"op", "roots"}}).object["home"], "E:\\Users\\me");
  }
  {
    // A home outside every drive falls back to the first drive's root.
    EnvVar profile("USERPROFILE", nullptr);
    EnvVar home("HOME", "/somewhere/else");
    EXPECT_EQ(call({{"op", "roots"}}).object["home"], "D:\\");
  }
  {
    // This USERPROFILE value is not used, so HOME decides and maps to E:'s root.
    EnvVar profile("USERPROFILE", "\xff\xfe");
    EnvVar home("HOME", e().c_str());
    EXPECT_EQ(call({{"op", "roots"}}).object["home"], "E:\\");
  }
}

}  // namespace
}  // namespace zelto::files::testing
