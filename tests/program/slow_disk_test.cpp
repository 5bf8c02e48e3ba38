// The whole program receiving into a folder on a disk that takes data slowly
// but steadily (a USB 2 stick, an SD card, a NAS on a slow link): here an
// ext4 on a loop device whose writes the kernel's block I/O controller holds
// to 4 MiB/s for the program. The network outruns the disk, so most of the
// file waits in the page cache and each flush of it takes longer than the
// folder's silence time (5 s); the file still lands whole and the phone is
// never told to stop. Needs root, a free loop device and a blkio (cgroup v1)
// or io (cgroup v2) controller; skipped with the reason otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/peer/peer_pairing.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t PORT = 53317;
constexpr std::uint64_t RATE = std::uint64_t(4) << 20;  // bytes a second the disk takes
constexpr std::size_t CHUNK = 262144;
constexpr std::uint64_t CHUNKS = 256;  // 64 MiB: two flushes of 32 MiB, 8 s each

bool write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A system tool's path (a child is started by its path, not looked up), or
// empty when the machine has none.
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A loop device with an ext4 on it, mounted, and a control group whose
// writes to that device the kernel holds to RATE. Undone in reverse.
class SlowDisk {
 public:
  // The reason it cannot be made here, or none.
  std::optional<std::string> make(const fs::path& dir) {
    if (::geteuid() != 0) return "needs root (a loop device, a mount and a control group)";
    for (const char* name : {"losetup", "mkfs.ext4", "mount", "umount"}) {
      if (tool(name).empty()) return std::string("no ") + name + " here";
    }
    image_ = dir / "disk.img";
    {
      const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, 384 << 20) != 0) return "cannot make the disk image";
      ::close(fd);
    }
    ChildResult loop = run_child({tool("losetup"), "-f", "--show", image_.string()}, 30s);
    if (loop.exit_code != 0) return "no loop device: " + first_line(loop.err);
    device_ = first_line(loop.out);
    ChildResult mkfs = run_child({tool("mkfs.ext4"), "-q", device_}, 60s);
    if (mkfs.exit_code != 0) return "mkfs.ext4: " + first_line(mkfs.err);
    mount_ = dir / "mnt";
    fs::create_directories(mount_);
    ChildResult mount = run_child({tool("mount"), device_, mount_.string()}, 30s);
    if (mount.exit_code != 0) {
      mount_.clear();
      return "mount: " + first_line(mount.err);
    }
    struct stat st;
    if (::stat(device_.c_str(), &st) != 0) return "cannot read " + device_;
    const std::string dev = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const std::string name = "zelto-slow-disk-" + std::to_string(::getpid());
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string line;
    std::getline(controllers, line);
    if ((" " + line + " ").find(" io ") != std::string::npos) {
      // cgroup v2: the io controller, enabled for the children of the root.
      write_text("/sys/fs/cgroup/cgroup.subtree_control", "+io");
      group_ = fs::path("/sys/fs/cgroup") / name;
      if (!fs::create_directory(group_)) return "cannot make " + group_.string();
      if (!write_text(group_ / "io.max", dev + " wbps=" + std::to_string(RATE))) return "cannot limit io.max";
    } else if (fs::exists("/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device")) {
      group_ = fs::path("/sys/fs/cgroup/blkio") / name;
      if (!fs::create_directory(group_)) return "cannot make " + group_.string();
      if (!write_text(group_ / "blkio.throttle.write_bps_device", dev + " " + std::to_string(RATE)))
        return "cannot limit blkio.throttle.write_bps_device";
    } else {
      return "no blkio or io controller";
    }
    return std::nullopt;
  }

  bool hold(pid_t pid) { return write_text(group_ / "cgroup.procs", std::to_string(pid)); }
  const fs::path& mount() const { return mount_; }

  ~SlowDisk() {
    std::error_code ec;
    if (!group_.empty()) fs::remove(group_, ec);
    if (!mount_.empty()) run_child({tool("umount"), mount_.string()}, 60s);
    if (!device_.empty()) run_child({tool("losetup"), "-d", device_}, 30s);
  }

 private:
  fs::path image_, mount_, group_;
  std::string device_;
};

}  // namespace

TEST(Program, ASlowDiskThatKeepsTakingDataLandsALargeFileWhole) {
  TempDir t;
  SlowDisk disk;
  if (std::optional<std::string> why = disk.make(t.path())) GTEST_SKIP() << *why;
  ProgramPlace place;
  const fs::path home = disk.mount() / "home";
  const fs::path inbox = home / "Downloads" / "Kelvornad";
  fs::create_directories(home);
  std::optional<ChildProcess> zelto;
  zelto.emplace(std::vector<std::string>{program_binary(), "--data", place.data.string()},
                place.headless_env({"ZORVIK_PRINT_PAIR_URI=1", "USERPROFILE=" + home.string()}));
  ASSERT_TRUE(disk.hold(zelto->pid()));
  const PairingUri link = parse_pairing_uri(wait_for_line(*zelto, "[pair] uri ", 30000ms));

  ScriptedPeer phone(PeerIdentity::fresh("Pixel"));
  phone.connect(PORT);
  PairingRequester requester(phone);
  ASSERT_TRUE(requester.pair_qr(link.token)) << zelto->err_so_far();
  phone.expect_closed();
  phone.connect(PORT);
  phone.client_handshake();

  phone.send(json::Value{{"t", "file.offer"}, {"id", "movie"}, {"name", "movie.mp4"}, {"size", CHUNKS * CHUNK}});
  phone.wait_for("file.accept");
  crypto::Sha256 sent;
  for (std::uint64_t seq = 0; seq < CHUNKS; ++seq) {
    crypto::Bytes bytes(CHUNK);
    for (std::size_t i = 0; i < CHUNK; ++i) bytes[i] = static_cast<std::uint8_t>((seq * 7919 + i * 31) & 0xff);
    sent.update(bytes);
    phone.send(json::Value{{"t", "chunk"}, {"id", "movie"}, {"seq", seq}}, std::move(bytes));
  }
  const std::string digest = sent.finish_hex();
  phone.send(json::Value{{"t", "end"}, {"id", "movie"}, {"sha256", digest}});
  // The session handles one message at a time: the answer to this ping comes
  // once the end, its last flush included, is handled.
  const auto ended = std::chrono::steady_clock::now();
  phone.send(json::Value{{"t", "ping"}});
  phone.wait_for("pong", 180000ms);
  const auto took = std::chrono::steady_clock::now() - ended;
  for (const WireMessage& m : phone.received()) EXPECT_NE(proto::message_kind(m), "file.cancel") << zelto->err_so_far();
  ASSERT_TRUE(fs::exists(inbox / "movie.mp4")) << zelto->err_so_far();
  EXPECT_EQ(fs::file_size(inbox / "movie.mp4"), CHUNKS * CHUNK);
  const std::string content = read_file(inbox / "movie.mp4");
  EXPECT_EQ(crypto::sha256_hex(crypto::as_bytes(content)), digest);
  zelto->signal(SIGTERM);
  ChildResult quit = zelto->wait(30000ms);
  EXPECT_EQ(quit.exit_code, 0) << quit.err;
  zelto.reset();
  // Under cgroup v1 the kernel's own write-back is not held: on a machine
  // whose other programs fill the page cache it may take the file first, and
  // then no flush of the program waited longer than the silence time.
  if (took <= 5s) GTEST_SKIP() << "the disk was not held to its rate here: the end took " << took.count() / 1000000 << " ms";
}
