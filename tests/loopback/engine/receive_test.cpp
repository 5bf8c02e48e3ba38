// Files and clip images a peer sends to this PC: names, folders, digests,
// cancels in both directions, folder uploads and what stays on disk.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/engine/receive.hpp"
#include "core/files/received_names.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"

using namespace zelto;
using namespace zelto::test;
namespace fs = std::filesystem;

namespace {

const char* const UPLOAD_REFUSED = "这台电脑没有开启「允许已配对设备浏览文件」";

class ReceiveTest : public TransferTest {
 protected:
  // Binds the reference to the peer that the fixture's connect() returns, so every test below
  // talks to one already connected peer.
  ReceiveTest() : phone(connect()) {}

  // Sends the content and returns the engine's fileDone for it.
  ev::FileDone deliver(const std::string& name, const std::string& content, const SendPlan& plan = {}) {
    // An empty plan sends under a fresh id into the receive folder; a plan with a dir makes the
    // same bytes a folder upload.
    SendResult r = send_file(phone, name, crypto::as_bytes(content), plan);
    // Throwing stops the test at the first refusal, so callers can rely on getting back the event
    // of a finished receive.
    if (!r.accepted) throw Error("offer of " + name + " refused: " + describe(r.answer));
    ev::FileDone done = h.wait_event<ev::FileDone>();
    // Matching the id guards against picking up the completion of some other transfer still in
    // flight.
    EXPECT_EQ(done.id, r.id);
    EXPECT_TRUE(done.incoming);
    return done;
  }

  // Every entry below `dir`, as paths relative to it.
  static std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    // Directories are listed as well as files, so a nested folder would both add to the counts and
    // show a separator in its relative path.
    for (auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
  }

  ScriptedPeer& phone;
};

}  // namespace

// Each case runs in order against the same receive folder, so later cases see the files the
// earlier ones left behind.
TEST_F(ReceiveTest, OfferedNamesAreCleanedAndNeverOverwrite) {
  struct Case {
    std::string offered, stored;
  } cases[] = {
      {"..\\..\\Windows\\win.ini", "win.ini"},
      {"...hidden...", "hidden"},
      {"a?b.txt", "a_b.txt"},
      {"报告 2024.pdf", "报告 2024.pdf"},
      {"dir/", "file"},
      {"   ", "file (1)"},
      {"report.pdf", "report.pdf"},
      {"report.pdf", "report (1).pdf"},
      {"report.pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (1).gz"},
  };
  for (const auto& c : cases) {
    // Storing the cleaned name in the content lets the read below prove the file under that name
    // is this case's file, not an earlier one.
    ev::FileDone done = deliver(c.offered, "content of " + c.stored);
    EXPECT_EQ(done.name, c.stored);  // the name it was saved under
    // The `<<` adds the offered name to any failure message, since several cases share a stored
    // name.
    EXPECT_EQ(done.path, (inbox() / c.stored).string()) << c.offered;
    // Example: the third "report.pdf" finds "report.pdf" and "report (1).pdf" taken and is saved
    // as "report (2).pdf". The counter goes before the last extension only, so the second
    // "archive.tar.gz" becomes "archive.tar (1).gz". "dir/" cleans to "file", so the blank name
    // that follows also cleans to "file" and gets "(1)".
    EXPECT_EQ(read_file(inbox() / c.stored), "content of " + c.stored) << c.offered;
  }
}

TEST_F(ReceiveTest, HostileNamesStayInsideTheTargetFolder) {
  // Browsing has to be allowed, or each folder upload below would be refused and deliver would
  // throw.
  allow_browse();
  const std::string hostile[] = {
      "/etc/passwd",
      "C:\\Windows\\System32\\cmd.exe",
      "D:evil.txt",
      "\\\\server\\share\\x.txt",
      "../../outside.txt",
      "..\\..\\..",
      std::string("nul\0byte.txt", 12),
      "CON",
      "nul.txt",
      "a/b\\c/d.txt",
      "/",
      "\\",
  };
  // Each name is delivered twice: once into the receive folder and once as an upload to the drive
  // root, so both paths are covered.
  for (const auto& name : hostile) {
    ev::FileDone done = deliver(name, "x");
    // Any separator or drive prefix that survived cleaning would give a parent other than the
    // receive folder.
    EXPECT_EQ(fs::path(*done.path).parent_path(), inbox()) << name;
    SendPlan upload;
    // The count check below expects this upload to land directly in drive.path().
    upload.dir = "D:\\";
    deliver(name, "y", upload);
  }
  // Nothing but plain files directly in the two folders, nothing elsewhere.
  for (const fs::path& dir : {inbox(), drive.path()}) {
    for (const auto& rel : tree(dir)) {
      // A '/' in a relative path would mean a file in a subfolder, which is a way out of the flat
      // layout.
      EXPECT_EQ(rel.find('/'), std::string::npos) << rel;
      // symlink_status looks at the entry itself, so a link to a regular file does not pass as
      // one.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / rel))) << rel;
    }
  }
  // One entry per hostile name shows no two names collided and none was dropped or merged.
  EXPECT_EQ(tree(inbox()).size(), std::size(hostile));
  EXPECT_EQ(tree(drive.path()).size(), std::size(hostile));
  EXPECT_EQ(tree(files.path()).size(), std::size(hostile) + 1);  // the inbox and its files
}

TEST_F(ReceiveTest, UploadsKeepLeadingDots) {
  allow_browse();
  SendPlan upload;
  upload.dir = "D:/";
  // Example: ".bashrc" keeps its leading dot here, while "...hidden..." loses only its trailing
  // dots. The receive folder turns that same name into "hidden" in the first test.
  EXPECT_EQ(deliver(".bashrc", "1", upload).path, (drive.path() / ".bashrc").string());
  // The whole ".bashrc" is treated as a stem with no extension, so the counter goes at the end and
  // gives ".bashrc (1)".
  EXPECT_EQ(deliver(".bashrc", "2", upload).path, (drive.path() / ".bashrc (1)").string());
  EXPECT_EQ(deliver("...hidden...", "3", upload).path, (drive.path() / "...hidden").string());
  // The second upload did not overwrite the first.
  EXPECT_EQ(read_file(drive.path() / ".bashrc"), "1");
}

TEST_F(ReceiveTest, TakenNamesAreNeverWrittenThrough) {
  // A dangling link in the receive folder cannot redirect the write.
  fs::create_directories(inbox());
  // The link points at a file that does not exist yet. Writing through it would create that file
  // outside the receive folder.
  fs::create_symlink(files.path() / "elsewhere.txt", inbox() / "a.txt");
  EXPECT_EQ(deliver("a.txt", "mine").path, (inbox() / "a (1).txt").string());
  // The link's target was never created, so nothing was written through the link.
  EXPECT_FALSE(fs::exists(files.path() / "elsewhere.txt"));
  EXPECT_TRUE(fs::is_symlink(inbox() / "a.txt"));

  // Two transfers of one name at once get two files; neither truncates the other.
  phone.send(json::Value{{"t", "file.offer"}, {"id", "x1"}, {"name", "x.bin"}, {"size", 3}});
  // Both offers arrive before any end frame, so the two transfers are open at the same time under
  // one name.
  phone.send(json::Value{{"t", "file.offer"}, {"id", "x2"}, {"name", "x.bin"}, {"size", 3}});
  phone.send(json::Value{{"t", "chunk"}, {"id", "x1"}, {"seq", 0}}, crypto::Bytes{'o', 'n', 'e'});
  phone.send(json::Value{{"t", "chunk"}, {"id", "x2"}, {"seq", 0}}, crypto::Bytes{'t', 'w', 'o'});
  // x2 ends first. Its completion still carries "x (1).bin", which shows each name was taken when
  // its offer came in, not at the end.
  phone.send(json::Value{{"t", "end"}, {"id", "x2"}, {"sha256", crypto::sha256_hex(crypto::as_bytes("two"))}});
  phone.send(json::Value{{"t", "end"}, {"id", "x1"}, {"sha256", crypto::sha256_hex(crypto::as_bytes("one"))}});
  EXPECT_EQ(h.wait_event<ev::FileDone>().path, (inbox() / "x (1).bin").string());
  EXPECT_EQ(h.wait_event<ev::FileDone>().path, (inbox() / "x.bin").string());
  EXPECT_EQ(read_file(inbox() / "x.bin"), "one");
  EXPECT_EQ(read_file(inbox() / "x (1).bin"), "two");
}

TEST_F(ReceiveTest, EmptyFileStays) {
  SendResult r = send_file(phone, "empty.txt", crypto::ByteView{});
  ASSERT_TRUE(r.accepted);
  // Zero bytes mean no chunk frames, yet the file is still accepted and kept.
  auto done = h.expect_event<ev::FileDone>();  // no progress before it
  EXPECT_EQ(done.id, r.id);
  EXPECT_TRUE(fs::exists(inbox() / "empty.txt"));
  EXPECT_EQ(fs::file_size(inbox() / "empty.txt"), 0u);
}

TEST_F(ReceiveTest, ProgressIsLimitedToFiftySteps) {
  // 262145 bytes in 1000-byte chunks makes 262 full chunks plus one of 145 bytes. That is 263
  // chunk frames, reported in exactly 50 progress events.
  std::string content(262145, 'p');
  SendPlan plan;
  plan.chunk_size = 1000;  // 263 chunks
  SendResult r = send_file(phone, "p.bin", crypto::as_bytes(content), plan);
  std::vector<ev::FileProgress> progress;
  for (;;) {
    auto e = h.next_event();
    ASSERT_TRUE(e);
    if (auto* p = std::get_if<ev::FileProgress>(&*e)) progress.push_back(*p);
    if (std::holds_alternative<ev::FileDone>(*e)) break;
  }
  EXPECT_EQ(progress.size(), 50u);
  // The last progress event reports the full size, so the final step is never skipped when the
  // step count is capped.
  EXPECT_EQ(progress.back().done, 262145u);
  EXPECT_EQ(progress.back().total, 262145u);
  EXPECT_TRUE(progress.back().incoming);
}

TEST_F(ReceiveTest, DigestMismatchDeletesTheFile) {
  SendPlan bad;
  bad.corrupt_digest = true;
  SendResult r = send_file(phone, "bad.bin", crypto::as_bytes("data"), bad);
  auto failed = h.wait_event<ev::FileFailed>();
  EXPECT_EQ(failed.id, r.id);
  EXPECT_EQ(failed.name, "bad.bin");
  EXPECT_EQ(failed.reason, "校验失败");
  // gone_within allows the deletion to finish after the failure event has been seen.
  EXPECT_TRUE(gone_within(inbox() / "bad.bin"));

  // A file that failed beside one of its name is named as it was saved.
  write_file(inbox() / "bad.bin", "kept");
  SendResult second = send_file(phone, "bad.bin", crypto::as_bytes("data"), bad);
  failed = h.wait_event<ev::FileFailed>();
  EXPECT_EQ(failed.id, second.id);
  EXPECT_EQ(failed.name, "bad (1).bin");
  EXPECT_TRUE(gone_within(inbox() / "bad (1).bin"));
  // Deleting the failed copy left the unrelated file of the same base name untouched.
  EXPECT_EQ(read_file(inbox() / "bad.bin"), "kept");

  // The digest is compared exactly: upper-case hex fails too.
  phone.send(json::Value{{"t", "file.offer"}, {"id", "up"}, {"name", "up.bin"}, {"size", 4}});
  // The test waits for the accept so the chunk that follows is not sent for a transfer the engine
  // has not opened yet.
  phone.expect("file.accept");
  phone.send(json::Value{{"t", "chunk"}, {"id", "up"}, {"seq", 0}}, crypto::Bytes{'d', 'a', 't', 'a'});
  std::string upper = crypto::sha256_hex(crypto::as_bytes("data"));
  // Only the letters a–f change case, so the digest names the same bytes; the receive must still
  // fail.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  phone.send(json::Value{{"t", "end"}, {"id", "up"}, {"sha256", upper}});
  EXPECT_EQ(h.wait_event<ev::FileFailed>().reason, "校验失败");
  EXPECT_TRUE(gone_within(inbox() / "up.bin"));
  // sync lets every reply the engine sent reach the peer before the check below scans them.
  sync(phone);
  // Receives into the receive folder tell the peer nothing on a digest failure. Folder uploads do
  // send file.failed, as a test further down shows.
  for (const auto& m : phone.received()) EXPECT_NE(proto::message_kind(m), "file.failed");  // silent mode
}

TEST_F(ReceiveTest, PeerCancelDeletesThePartialFile) {
  phone.send(json::Value{{"t", "file.offer"}, {"id", "c1"}, {"name", "c.bin"}, {"size", 100}});
  phone.expect("file.accept");
  // 10 of the announced 100 bytes arrive, so the file on disk is partial when the cancel comes.
  phone.send(json::Value{{"t", "chunk"}, {"id", "c1"}, {"seq", 0}}, crypto::Bytes(10, 'c'));
  phone.send(json::Value{{"t", "file.cancel"}, {"id", "c1"}});
  auto failed = h.wait_event<ev::FileFailed>();
  EXPECT_EQ(failed.id, "c1");
  EXPECT_EQ(failed.reason, "对方已取消");
  EXPECT_TRUE(gone_within(inbox() / "c.bin"));
  // Later frames of the cancelled transfer are ignored.
  phone.send(json::Value{{"t", "end"}, {"id", "c1"}, {"sha256", ""}});
  sync(phone);
  h.expect_no_event(200ms);
}

TEST_F(ReceiveTest, CancelOnThisSideDropsTheFileSilently) {
  phone.send(json::Value{{"t", "file.offer"}, {"id", "k1"}, {"name", "k.bin"}, {"size", 100}});
  phone.expect("file.accept");
  // The id is marked as cancelled directly in the engine's shared set, as a local cancel would do,
  // before any data arrives.
  h.engine->cancelled_transfers.with([](auto& c) { c.insert("k1"); });
  phone.send(json::Value{{"t", "chunk"}, {"id", "k1"}, {"seq", 0}}, crypto::Bytes(10, 'k'));
  sync(phone);
  // The next chunk for a marked id deletes the file, and no failure event follows because the
  // cancel came from this side.
  EXPECT_TRUE(gone_within(inbox() / "k.bin"));
  h.expect_no_event(200ms);
  // The mark outlives the deletion, so more frames from the peer for this id keep being dropped.
  EXPECT_TRUE(h.engine->cancelled_transfers.with([](auto& c) { return c.count("k1") > 0; }));
  // The peer confirms with its own cancel: still no event, the mark goes.
  phone.send(json::Value{{"t", "file.cancel"}, {"id", "k1"}});
  sync(phone);
  h.expect_no_event(200ms);
  // The peer's cancel is taken as its reply, so the mark is removed and the set does not grow with
  // ended transfers.
  EXPECT_FALSE(h.engine->cancelled_transfers.with([](auto& c) { return c.count("k1") > 0; }));
}

TEST_F(ReceiveTest, ReusedIdReplacesThePartialFile) {
  phone.send(json::Value{{"t", "file.offer"}, {"id", "r1"}, {"name", "first.bin"}, {"size", 100}});
  phone.expect("file.accept");
  phone.send(json::Value{{"t", "chunk"}, {"id", "r1"}, {"seq", 0}}, crypto::Bytes(10, 'a'));
  sync(phone);
  ASSERT_TRUE(fs::exists(inbox() / "first.bin"));
  SendPlan same;
  same.id = "r1";
  // The offer reuses "r1" while "first.bin" is still open, so the old transfer is dropped and its
  // partial file deleted.
  ev::FileDone done = deliver("second.bin", "new", same);
  EXPECT_EQ(done.path, (inbox() / "second.bin").string());
  EXPECT_TRUE(gone_within(inbox() / "first.bin"));
}

// A transfer replaced by a newer one under the same id still ends once.
TEST_F(ReceiveTest, ReusedIdEndsTheOlderTransferOnce) {
  crypto::Bytes png(1000, 7);
  const std::string digest = crypto::sha256_hex(png);
  // The loop variable is a copy, so kind can be concatenated and compared as a std::string.
  for (const std::string kind : {"file.offer", "clip.image"}) {
    const std::string id = "re-" + kind;
    phone.send(json::Value{{"t", "file.offer"}, {"id", id}, {"name", "first.bin"}, {"size", 100}});
    phone.expect("file.accept");
    phone.send(json::Value{{"t", "chunk"}, {"id", id}, {"seq", 0}}, crypto::Bytes(10, 'a'));
    sync(phone);
    ASSERT_TRUE(fs::exists(inbox() / "first.bin"));
    // The single 10-byte chunk produces one progress event. Consuming it here makes the next
    // expect_event see the failure directly.
    h.expect_event<ev::FileProgress>();

    if (kind == "file.offer") {
      phone.send(json::Value{{"t", "file.offer"}, {"id", id}, {"name", "second.bin"}, {"size", 3}});
    } else {
      // A clip image under the same id also ends the older file transfer. The 1000-byte size
      // matches the png sent later.
      phone.send(json::Value{{"t", "clip.image"}, {"id", id}, {"hash", digest}, {"mime", "image/png"}, {"size", 1000}});
    }
    auto failed = h.expect_event<ev::FileFailed>();
    EXPECT_EQ(failed.id, id);
    EXPECT_EQ(failed.name, "first.bin");
    // The older transfer ends as if the peer had cancelled it, and it is reported under its own
    // name, not the newer one's.
    EXPECT_EQ(failed.reason, "对方已取消");
    EXPECT_TRUE(gone_within(inbox() / "first.bin"));

    // The newer transfer goes on under the id and ends with its own outcome.
    if (kind == "file.offer") {
      phone.expect("file.accept");
      const crypto::Bytes content{'n', 'e', 'w'};
      phone.send(json::Value{{"t", "chunk"}, {"id", id}, {"seq", 0}}, content);
      phone.send(json::Value{{"t", "end"}, {"id", id}, {"sha256", crypto::sha256_hex(content)}});
      h.wait_event<ev::FileDone>();
      EXPECT_EQ(read_file(inbox() / "second.bin"), "new");
    } else {
      phone.send(json::Value{{"t", "chunk"}, {"id", id}, {"seq", 0}}, png);
      phone.send(json::Value{{"t", "end"}, {"id", id}, {"sha256", digest}});
      EXPECT_EQ(h.expect_event<ev::Clip>().content, ClipContent::from_png(png));
    }
    sync(phone);
    // No second event means the older transfer did not end twice, whichever kind replaced it.
    h.expect_no_event(100ms);
  }
}

TEST_F(ReceiveTest, ReceiveFolderIsCreatedWithItsParents) {
  // None of the three levels exists beforehand, so the receive has to create each parent in turn.
  h.set_settings([&](Settings& s) { s.download_dir = (files.path() / "x" / "y" / "z").string(); });
  EXPECT_EQ(deliver("a.txt", "a").path, (files.path() / "x" / "y" / "z" / "a.txt").string());
}

// A receive folder that cannot be made, or a file that cannot be created in
// it, refuses that file with the cause; the session goes on.
TEST_F(ReceiveTest, FolderOrFileThatCannotBeMadeIsRefusedWithItsCause) {
  // An empty regular file where a folder is expected makes "plain/sub" impossible to create.
  write_file(files.path() / "plain", "");
  struct Case {
    std::string folder, name, error;
  } cases[] = {
      {(files.path() / "plain" / "sub").string(), "a.txt", "无法写入：Not a directory (os error 20)"},
      {inbox().string(), std::string(300, 'n'), "无法写入：File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.name.substr(0, 8));
    h.set_settings([&](Settings& s) { s.download_dir = c.folder; });
    // Both cases reuse id "f", which works because each offer is refused before a transfer opens.
    phone.send(json::Value{{"t", "file.offer"}, {"id", "f"}, {"name", c.name}, {"size", 1}});
    // The peer gets a file.reject carrying the same error text that the local failure event
    // carries.
    EXPECT_EQ(phone.expect("file.reject").header, (json::Value{{"t", "file.reject"}, {"id", "f"}, {"error", c.error}}));
    // The user at this PC learns of it too, as a received file that failed.
    ev::FileFailed failed = h.wait_event<ev::FileFailed>();
    EXPECT_EQ(failed.id, "f");
    EXPECT_EQ(failed.name, c.name);
    EXPECT_EQ(failed.reason, c.error);
    EXPECT_TRUE(failed.incoming);
    // sync confirms the session still answers after the refusal, before the next case changes the
    // folder.
    sync(phone);
  }
  h.set_settings([&](Settings& s) { s.download_dir = inbox().string(); });
  // Once the folder is valid again, the next file goes through on the same session.
  EXPECT_EQ(deliver("a.txt", "a").path, (inbox() / "a.txt").string());
}

TEST_F(ReceiveTest, FolderUploadsAreRefusedInOrder) {
  // A regular file at "D:\plain.txt" lets one case offer a path that exists but is not a folder.
  write_file(drive.path() / "plain.txt", "");
  struct Case {
    bool browse;
    std::string dir, name, error;
  } cases[] = {
      // The path is checked first, then the setting, then the folder.
      {false, "relative\\dir", "a.txt", "路径必须是绝对路径"},
      {false, "D:\\a\\..\\b", "a.txt", "路径无效"},
      {false, "\\\\server\\share", "a.txt", "不支持网络路径"},
      {false, "D:\\CON", "a.txt", "路径无效"},
      {false, "D:\\", "a.txt", UPLOAD_REFUSED},
      {false, "D:\\missing", "a.txt", UPLOAD_REFUSED},
      {true, "D:\\missing", "a.txt", "目标文件夹不存在"},
      {true, "D:\\plain.txt", "a.txt", "目标文件夹不存在"},
      {true, "Q:\\", "a.txt", "目标文件夹不存在"},  // a drive that is not mapped
      {true, "D:\\", std::string(300, 'n'), "File name too long (os error 36)"},
  };
  for (const auto& c : cases) {
    allow_browse(c.browse);
    SendPlan plan;
    plan.dir = c.dir;
    SendResult r = send_file(phone, c.name, crypto::as_bytes("x"), plan);
    EXPECT_FALSE(r.accepted) << c.dir;
    EXPECT_EQ(r.answer.header, (json::Value{{"t", "file.reject"}, {"id", r.id}, {"error", c.error}})) << c.dir;
    // Only a file this PC could not store is a received file that failed;
    // a request it refuses is the phone's to show.
    if (c.name.size() == 300) {
      ev::FileFailed failed = h.wait_event<ev::FileFailed>();
      EXPECT_EQ(failed.id, r.id);
      EXPECT_EQ(failed.reason, c.error);
      EXPECT_TRUE(failed.incoming);
    }
  }
  sync(phone);  // the session lives on
  // No refused upload left a file or folder behind on the drive.
  EXPECT_EQ(tree(drive.path()), (std::set<std::string>{"plain.txt"}));
  h.expect_no_event(100ms);
}

TEST_F(ReceiveTest, FolderUploadReportsAndKeepsTheTime) {
  allow_browse();
  fs::create_directory(drive.path() / "sub");
  SendPlan plan;
  plan.dir = "D:\\sub";
  // The time is in milliseconds: 1700000000123 ms is 1700000000 s plus 123 ms, that is 123000000
  // ns.
  plan.mtime = 1700000000123;
  SendResult r = send_file(phone, "a.txt", crypto::as_bytes("hello"), plan);
  ASSERT_TRUE(r.accepted);
  WireMessage done = phone.wait_for("file.done");
  // The peer gets the landing place in its own drive-and-backslash form, while the local event
  // carries the host path.
  EXPECT_EQ(done.header, (json::Value{{"t", "file.done"}, {"id", r.id}, {"path", "D:\\sub\\a.txt"}}));
  ev::FileDone event = h.wait_event<ev::FileDone>();
  EXPECT_EQ(event.path, (drive.path() / "sub" / "a.txt").string());
  EXPECT_EQ(read_file(drive.path() / "sub" / "a.txt"), "hello");
  struct stat st;
  ASSERT_EQ(::stat((drive.path() / "sub" / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  // The id of the finished upload is expected to stay in the engine's started_transfers set.
  EXPECT_TRUE(h.engine->started_transfers.with([&](auto& s) { return s.count(r.id) > 0; }));

  // A digest mismatch is reported to the peer as well.
  plan.corrupt_digest = true;
  SendResult bad = send_file(phone, "b.txt", crypto::as_bytes("hello"), plan);
  WireMessage failed = phone.wait_for("file.failed");
  EXPECT_EQ(failed.header, (json::Value{{"t", "file.failed"}, {"id", bad.id}, {"error", "校验失败"}}));
  EXPECT_EQ(h.wait_event<ev::FileFailed>().reason, "校验失败");
  // The upload whose digest failed does not remain in the target folder.
  EXPECT_FALSE(fs::exists(drive.path() / "sub" / "b.txt"));
}

// The peer learns where an upload landed in its own path form, also for names
// this host allows but the path check refuses.
TEST_F(ReceiveTest, FolderUploadReportsTheCreatedNameInWireForm) {
  allow_browse();
  fs::create_directory(drive.path() / "sub");
  struct Case {
    std::string offered, created, reported;
  } cases[] = {
      {"CON", "CON", "D:\\sub\\CON"},
      {"nul.txt", "nul.txt", "D:\\sub\\nul.txt"},
      {"CON", "CON (1)", "D:\\sub\\CON (1)"},
      {"a.txt", "a.txt", "D:\\sub\\a.txt"},
      {"a.txt", "a (1).txt", "D:\\sub\\a (1).txt"},
  };
  for (const auto& c : cases) {
    SendPlan plan;
    // Forward slashes and a trailing slash here still produce backslash paths in the reply, with
    // no doubled separator.
    plan.dir = "D:/sub/";
    // Each file holds its expected created name, so reading it back proves the right file was
    // created under that name.
    SendResult r = send_file(phone, c.offered, crypto::as_bytes(c.created), plan);
    ASSERT_TRUE(r.accepted) << c.created;
    WireMessage done = phone.wait_for("file.done");
    EXPECT_EQ(done.header, (json::Value{{"t", "file.done"}, {"id", r.id}, {"path", c.reported}})) << c.created;
    EXPECT_EQ(h.wait_event<ev::FileDone>().path, (drive.path() / "sub" / c.created).string());
    EXPECT_EQ(read_file(drive.path() / "sub" / c.created), c.created);
  }
}

TEST_F(ReceiveTest, ClipImages) {
  crypto::Bytes png(300000);
  // Bytes follow i modulo 256, so the chunks differ and a misplaced chunk would change the digest.
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i);
  const std::string digest = crypto::sha256_hex(png);
  auto send_image = [&](const std::string& id, std::uint64_t announced, const crypto::Bytes& data,
                        const std::string& sha) {
    phone.send(json::Value{{"t", "clip.image"}, {"id", id}, {"hash", sha}, {"mime", "image/png"}, {"size", announced}});
    std::uint64_t seq = 0;
    // 300000 bytes in 262144-byte chunks goes out as two frames: 262144 bytes at seq 0 and 37856
    // bytes at seq 1.
    for (std::size_t pos = 0; pos < data.size(); pos += 262144) {
      std::size_t n = std::min<std::size_t>(262144, data.size() - pos);
      phone.send(json::Value{{"t", "chunk"}, {"id", id}, {"seq", seq++}},
                 crypto::Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos),
                               data.begin() + static_cast<std::ptrdiff_t>(pos + n)));
    }
    phone.send(json::Value{{"t", "end"}, {"id", id}, {"sha256", sha}});
    // sync makes the frames handled before the next send or the event checks that follow.
    sync(phone);
  };

  send_image("i1", png.size(), png, digest);
  auto clip = h.expect_event<ev::Clip>();
  EXPECT_EQ(clip.content, ClipContent::from_png(png));
  EXPECT_EQ(clip.peer, phone.identity().id);

  // "i1" has already completed, so resending under it raises no event.
  send_image("i1", png.size(), png, digest);          // a repeated id
  send_image("i2", png.size(), png, std::string(64, '0'));  // a wrong digest
  // The announced 299999 is one byte short of the 300000 sent, so the image is dropped.
  send_image("i3", png.size() - 1, png, digest);      // more bytes than announced
  // 20971521 is one byte above 20 × 1024 × 1024.
  send_image("i4", 20971521, png, digest);            // announced above the limit
  h.expect_no_event(200ms);
  // Announced at exactly the limit: received, and the digest decides.
  send_image("i5", 20971520, png, digest);
  EXPECT_EQ(h.expect_event<ev::Clip>().content, ClipContent::from_png(png));
  // No image created the receive folder.
  EXPECT_FALSE(fs::exists(inbox()));  // images never touch the disk
}

TEST(ReceiveDir, DownloadDirOrTheDefaultFolder) {
  Settings s;
  // The variable is saved before it is overwritten so the test leaves the process environment as
  // it found it.
  const char* old = std::getenv("USERPROFILE");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("USERPROFILE", "/home/me", 1);
  // With download_dir unset, the folder is built from USERPROFILE plus two fixed names.
  EXPECT_EQ(receive_dir(s), fs::path("/home/me") / "Downloads" / "Kelvornad");
  s.download_dir = "/data/inbox";
  // A set download_dir is used as it stands, with nothing appended.
  EXPECT_EQ(receive_dir(s), fs::path("/data/inbox"));
  if (saved) {
    ::setenv("USERPROFILE", saved->c_str(), 1);
  } else {
    ::unsetenv("USERPROFILE");
  }
}
