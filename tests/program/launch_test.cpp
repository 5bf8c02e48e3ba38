// The whole program and its later launches: a second launch hands its
// arguments to the running instance (a relative --send path meaning the file
// in the second launch's own folder), a killed instance is replaced by the next
// start, and the guard's folder and socket refuse what is not the user's own
// (a run then guards itself in a private folder).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/launch.hpp"
#include "core/json/reader.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/page_client.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {



std::unique_ptr<ChildProcess> start(const ProgramPlace& p, std::vector<std::string> extra_env = {}, std::string cwd = {}) {
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{program_binary(), "--data", p.data.string(), "--hidden"},
                                              p.headless_env(std::move(extra_env)), std::move(cwd));
  ChildProcess* c = child.get();
  wait_for_line(*c, "[app] engine started, port ", 30000ms);
  return child;
}

}  // namespace

TEST(SecondLaunch, SendsTheRelativePathOfItsOwnFolderToTheConnectedPhone) {
  if (!python_peer_ready()) GTEST_SKIP() << "python3-cryptography is not installed";
  ProgramPlace p;
  const fs::path first_cwd = p.t / "first", other = p.t / "other", inbox = p.t / "inbox";
  for (const fs::path& d : {first_cwd, other, inbox}) fs::create_directories(d);
  write_file(first_cwd / "photo.txt", "the running instance's folder: the wrong file");
  write_file(other / "photo.txt", "the second launch's folder: the right file");
  const std::string identity = (p.t / "phone.json").string();

  auto zelto = start(p, {"ZORVIK_PRINT_PAIR_URI=1"}, first_cwd.string());
  ChildProcess* z = zelto.get();
  const std::string uri = wait_for_line(*z, "[pair] uri ", 30000ms);
  ChildResult paired = run_child({PYTHON, PEER_SCRIPT, "pair", "--uri", uri, "--identity", identity, "--host",
                                  "127.0.0.1", "--port", "53317", "--timeout", "20"},
                                 60000ms);
  ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err << z->err_so_far();

  ChildProcess phone({PYTHON, PEER_SCRIPT, "session", "--identity", identity, "--port", "53317", "--receive-files",
                      inbox.string(), "--files", "1", "--timeout", "40"});
  const fs::path log = p.data / "app.log";
  wait_for_line([&log] { return fs::exists(log) ? read_file(log) : std::string(); }, "[peer] connected ", 30000ms);

  ChildResult second = run_child({program_binary(), "--send", "photo.txt"}, 30000ms, p.headless_env(), other.string());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ChildResult received = phone.wait(60000ms);
  ASSERT_EQ(received.exit_code, 0) << received.out << received.err << z->err_so_far();
  EXPECT_EQ(read_file(inbox / "photo.txt"), "the second launch's folder: the right file");
  EXPECT_NE(z->err_so_far().find("[app] args [\"" + std::string(program_binary()) + "\", \"--send\", \"photo.txt\"] first=false"),
            std::string::npos);

  zelto->signal(SIGTERM);
  ChildResult ended = zelto->wait(20000ms);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(read_file(log).find("[app] stopping on signal 15"), std::string::npos);
}

TEST(SecondLaunch, AKilledInstanceIsReplacedByTheNextStart) {
  ProgramPlace p;
  auto first = start(p);
  first->signal(SIGKILL);
  first->wait(20000ms);
  // The lock went with the process; the socket file stayed behind.
  EXPECT_TRUE(fs::exists(fs::symlink_status(p.guard() / "instance.sock")));

  auto second = start(p);  // becomes the instance: it starts the engine itself
  ChildResult later = run_child({program_binary(), "--hidden"}, 30000ms, p.headless_env());
  EXPECT_EQ(later.exit_code, 0) << later.err;
  ChildProcess* s = second.get();
  wait_for_line(*s, "\", \"--hidden\"] first=false", 30000ms);
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(20000ms).exit_code, 0);
}

TEST(SecondLaunch, AnOversizedMessageIsRefusedAndTheInstanceGoesOn) {
  ProgramPlace p;
  auto zelto = start(p);
  int fd = connect_unix((p.guard() / "instance.sock").string());
  const std::uint32_t over = 4 * 1024 * 1024 + 1;
  unsigned char head[4] = {static_cast<unsigned char>(over), static_cast<unsigned char>(over >> 8),
                           static_cast<unsigned char>(over >> 16), static_cast<unsigned char>(over >> 24)};
  ASSERT_EQ(::write(fd, head, 4), 4);
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 0);  // closed, no answer
  ::close(fd);
  ChildResult later = run_child({program_binary(), "--hidden"}, 30000ms, p.headless_env());
  EXPECT_EQ(later.exit_code, 0) << later.err;
  zelto->signal(SIGTERM);
  EXPECT_EQ(zelto->wait(20000ms).exit_code, 0);
}

TEST(SecondLaunch, AnInstanceThatDoesNotAnswerEndsTheLaunchWithAnError) {
  ProgramPlace p;
  fs::create_directories(p.guard());
  ::chmod(p.guard().c_str(), 0700);
  // Another "instance" holds the lock and takes connections, but never answers.
  int lock = ::open((p.guard() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (p.guard() / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread rude([listener] {
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    // Takes the whole message, then goes away without the answer.
    unsigned char head[4];
    if (::recv(conn, head, 4, MSG_WAITALL) == 4) {
      std::string body(head[0] | head[1] << 8 | head[2] << 16, '\0');
      ::recv(conn, body.data(), body.size(), MSG_WAITALL);
    }
    ::close(conn);
  });
  ChildResult later = run_child({program_binary(), "--files"}, 30000ms, p.headless_env());
  rude.join();
  EXPECT_EQ(later.exit_code, 1);
  EXPECT_NE(later.err.find("[app] could not reach the running instance: the running instance did not answer"),
            std::string::npos)
      << later.err;
  ::close(listener);
  ::close(lock);
}

// A guard folder this user cannot trust (squatted in /tmp by another user, a
// link, a file, one open to others) is refused with a log line naming why;
// the program guards itself in a private folder of its own and starts.
TEST(StartGuard, AGuardFolderThatIsNotTheUsersOwnIsRefusedAndTheStartGoesOn) {
  struct Case {
    const char* name;
    std::function<void(const ProgramPlace&)> arrange;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"a symbolic link",
       [](const ProgramPlace& p) {
         fs::create_directories(p.t / "elsewhere");
         fs::create_directory_symlink(p.t / "elsewhere", p.guard());
       },
       "is not a directory of this user"},
      {"a file", [](const ProgramPlace& p) { write_file(p.guard(), "x"); }, "is not a directory of this user"},
      {"a folder open to everyone",
       [](const ProgramPlace& p) {
         fs::create_directories(p.guard());
         ::chmod(p.guard().c_str(), 0777);
       },
       "is open to other users (mode 0777)"},
  };
  if (::geteuid() == 0)
    cases.push_back({"another user's folder",
                     [](const ProgramPlace& p) {
                       fs::create_directories(p.guard());
                       ASSERT_EQ(::chown(p.guard().c_str(), 65534, 65534), 0);
                     },
                     "is not a directory of this user"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPlace p;
    c.arrange(p);
    ChildProcess zelto({program_binary(), "--data", p.data.string()}, p.headless_env());
    const std::string refused = wait_for_line(zelto, "[app] refused the instance folder: ", 30000ms);
    const std::string uses = p.guard().string() + " " + c.reason + "; this run uses the private folder ";
    ASSERT_EQ(refused.rfind(uses, 0), 0u) << refused;
    const std::string rest = refused.substr(uses.size());
    const fs::path private_dir = rest.substr(0, rest.find(','));
    wait_for_line(zelto, "[app] engine started, port ", 60000ms);
    EXPECT_EQ(private_dir.parent_path(), "/tmp");
    struct stat st {};
    ASSERT_EQ(::lstat(private_dir.c_str(), &st), 0) << private_dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (fs::is_directory(p.t / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(p.t / "elsewhere"));  // nothing went through the link
    }
    zelto.signal(SIGTERM);
    ChildResult ended = zelto.wait(20000ms);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_FALSE(fs::exists(private_dir));  // the private folder goes with its run
  }
}

TEST(InfoLaunch, HelpAndVersionPrintAndEndWithoutStartingAnythingOrReachingTheInstance) {
  ProgramPlace p;
  const fs::path untouched = p.t / "untouched";
  const struct {
    const char* option;
    std::string out;
  } cases[] = {{"--help", app::usage_text()}, {"-h", app::usage_text()}, {"--version", app::version_text()}};
  for (const auto& c : cases) {
    ChildResult r = run_child({program_binary(), "--data", untouched.string(), c.option}, 30000ms, p.headless_env());
    EXPECT_EQ(r.exit_code, 0) << c.option << r.err;
    EXPECT_EQ(r.out, c.out) << c.option;
    EXPECT_EQ(r.err, "") << c.option;
  }
  // No data folder, no instance guard: nothing was started.
  EXPECT_FALSE(fs::exists(untouched));
  EXPECT_FALSE(fs::exists(p.guard()));

  // Beside a running instance it hands nothing over: the only launch the
  // instance hears of is the real one that follows.
  auto running = start(p);
  ChildResult version = run_child({program_binary(), "--version"}, 30000ms, p.headless_env());
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, app::version_text());
  ChildResult later = run_child({program_binary(), "--hidden"}, 30000ms, p.headless_env());
  EXPECT_EQ(later.exit_code, 0) << later.err;
  ChildProcess* r = running.get();
  EXPECT_TRUE(wait_until([r] { return r->err_so_far().find("] first=false") != std::string::npos; }, 30000ms));
  const std::string heard = r->err_so_far();
  EXPECT_EQ(heard.find("--version"), std::string::npos) << heard;
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait(20000ms).exit_code, 0);
}

// Login and the file managers start the program again: with the data folder
// this instance was given (a relative one made absolute), not the default.
TEST(DesktopEntries, KeepTheDataFolderOfTheRunningInstance) {
  ProgramPlace p;
  const fs::path cwd = p.t / "work dir";
  fs::create_directories(cwd);
  ChildProcess zelto({program_binary(), "--data", "../it's data", "--hidden"}, p.headless_env({"ZELTO_PAGE_HOST=1"}),
                     cwd.string());
  PageClient page(wait_for_line(zelto, "[page-host] ", 60s));
  for (const char* command : {"set_autostart", "set_sendto"}) {
    auto on = page.invoke(command, nlohmann::json{{"on", true}});
    ASSERT_TRUE(on && on->ok) << command << " " << (on ? on->value.dump() : "") << zelto.err_so_far();
  }
  const std::string data = (cwd / "../it's data").string();
  const std::string autostart = read_file(p.home / ".config" / "autostart" / "kelvornad.desktop");
  EXPECT_NE(autostart.find("\" \"--data\" \"" + data + "\" --hidden\n"), std::string::npos) << autostart;
  const std::string script = read_file(p.home / ".local" / "share" / "nautilus" / "scripts" / "发送到 Zelto 手机");
  const std::string quoted = "'" + (cwd / "../it'\\''s data").string() + "'";
  EXPECT_NE(script.find("' '--data' " + quoted + " --send \"$@\"\n"), std::string::npos) << script;
  auto state = page.invoke("get_state", nlohmann::json::object());
  ASSERT_TRUE(state && state->ok);
  EXPECT_EQ(state->value["autostart"], true) << "the entry starts this instance";
  EXPECT_EQ(state->value["sendto"], true);
}
