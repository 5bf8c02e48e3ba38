// The whole program and its later launches: a second launch hands its
// arguments to the running instance (a relative --send path meaning the file
// in the second launch's own folder) unless it names another data folder, a
// killed instance is replaced by the next start, and the guard's folder
// refuses what is not the user's own (a run then guards itself in the home's
// place, else in a private folder that goes with it however it ends); a later
// launch that cannot reach a running Zelto says so, never the port's error;
// the command line's "--data=X" and the arguments it does not understand.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/launch.hpp"
#include "core/json/reader.hpp"
#include "core/util/text.hpp"
#include "platform/linux/desktop_entries.hpp"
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
  EXPECT_TRUE(has_line(later.err,
                       "[app] Zelto 已在运行，但无法联系到它（the running instance did not answer）；请先退出正在运行的 Zelto 再试"))
      << later.err;
  EXPECT_EQ(later.err.find("端口"), std::string::npos) << later.err;
  ::close(listener);
  ::close(lock);
}

// A guard folder this user cannot trust (another user's, a link, a file) is
// refused with a log line naming why; the program and every
// later launch use the place in the home instead, so the later launches (the
// file manager, the right-click send) are handed to the running program.
// This user's own folder open to others is closed and used.
TEST(StartGuard, AnUntrustedGuardFolderMovesToTheHomeWhereLaterLaunchesFindIt) {
  struct Case {
    const char* name;
    std::function<void(const ProgramPlace&)> arrange;
    bool refused;
  };
  std::vector<Case> cases = {
      {"a symbolic link",
       [](const ProgramPlace& p) {
         fs::create_directories(p.t / "elsewhere");
         fs::create_directory_symlink(p.t / "elsewhere", p.guard());
       },
       true},
      {"a file", [](const ProgramPlace& p) { write_file(p.guard(), "x"); }, true},
      {"this user's folder open to others",
       [](const ProgramPlace& p) {
         fs::create_directories(p.guard());
         ::chmod(p.guard().c_str(), 0755);
       },
       false},
  };
  if (::geteuid() == 0)
    cases.push_back({"another user's folder",
                     [](const ProgramPlace& p) {
                       fs::create_directories(p.guard());
                       ASSERT_EQ(::chown(p.guard().c_str(), 65534, 65534), 0);
                     },
                     true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPlace p;
    c.arrange(p);
    const fs::path home_place = p.home / ".cache" / "app.kelvornad.desktop";
    ChildProcess zelto({program_binary(), "--data", p.data.string()}, p.headless_env());
    wait_for_line(zelto, "[app] engine started, port ", 60000ms);
    const fs::path used = c.refused ? home_place : p.guard();
    const std::string log = read_file(p.data / "app.log");
    if (c.refused) {
      EXPECT_TRUE(has_line(log, "[app] refused the instance folder: " + p.guard().string() +
                                    " is not a directory of this user; this run and later launches use " +
                                    home_place.string()))
          << log;
    } else {
      EXPECT_EQ(log.find("refused the instance folder"), std::string::npos) << log;
      EXPECT_FALSE(fs::exists(home_place));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(used.c_str(), &st), 0) << used;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    const fs::path shown = p.t / "shown";
    fs::create_directories(shown);
    write_file(shown / "a.txt", "a");
    for (const std::vector<std::string>& later : {std::vector<std::string>{program_binary(), "--files"},
                                                  std::vector<std::string>{program_binary(), "--send", "a.txt"}}) {
      ChildResult r = run_child(later, 30000ms, p.headless_env(), shown.string());
      EXPECT_EQ(r.exit_code, 0) << later[1] << r.err;
    }
    EXPECT_TRUE(wait_until(
        [&] { return zelto.err_so_far().find("\"--send\", \"a.txt\"] first=false") != std::string::npos; }, 30000ms))
        << zelto.err_so_far();
    EXPECT_NE(zelto.err_so_far().find("\"--files\"] first=false"), std::string::npos) << zelto.err_so_far();
    if (fs::is_directory(p.t / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(p.t / "elsewhere"));  // nothing went through the link
    }
    zelto.signal(SIGTERM);
    ChildResult ended = zelto.wait(20000ms);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }
}

// A later launch that names another data folder (by --data or ZORVIK_DATA;
// the README's test-phone command beside a running Zelto) is refused by the
// launch itself: it says which folder the running Zelto uses, ends non-zero,
// hands nothing over and makes nothing in the folder it named. The running
// instance's own folder, however spelt, is handed over as any launch is.
TEST(SecondLaunch, OnAnotherDataFolderIsRefusedAndMakesNothingThere) {
  ProgramPlace p;
  const fs::path cwd = p.t / "cwd", missing = p.t / "demo", empty = p.t / "empty";
  fs::create_directories(cwd);
  fs::create_directories(empty);
  fs::create_directory_symlink(p.data, p.t / "link");
  auto zelto = start(p);
  ChildProcess* z = zelto.get();
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the program
    std::vector<std::string> env;
    std::optional<fs::path> other;  // refused: the folder it named, as given
  } cases[] = {
      {"the README's demo", {"--data", missing.string()}, {"ZORVIK_PRINT_PAIR_URI=1"}, missing},
      {"a folder made beforehand", {"--files", "--data", empty.string()}, {}, empty},
      {"ZORVIK_DATA", {"--hidden"}, {"ZORVIK_DATA=" + missing.string()}, missing},
      {"the same, relative", {"--hidden", "--data", "../data"}, {}, std::nullopt},
      {"the same through a link", {"--hidden", "--data", (p.t / "link").string() + "/"}, {}, std::nullopt},
      {"the same by ZORVIK_DATA", {"--hidden"}, {"ZORVIK_DATA=" + p.data.string()}, std::nullopt},
      {"none named", {"--hidden"}, {"ZORVIK_DATA="}, std::nullopt},
  };
  std::size_t handed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {program_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line = "[app] args [";
    for (std::size_t i = 0; i < argv.size(); ++i) line += (i ? ", " : "") + text::debug_quoted(argv[i]);
    line += "] first=false";
    const std::size_t before = count_lines(z->err_so_far(), line);
    ChildResult r = run_child(argv, 30000ms, p.headless_env(c.env), cwd.string());
    if (c.other) {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.err, "[app] Zelto 已在运行，使用的数据文件夹是 " + p.data.string() + "；要使用数据文件夹 " +
                           c.other->string() + "，请先退出正在运行的 Zelto\n");
      EXPECT_EQ(r.out, "");
      if (*c.other == missing) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
      } else {
        EXPECT_TRUE(fs::is_empty(*c.other));
      }
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      ++handed;
      // Handed over: the instance runs it.
      EXPECT_TRUE(wait_until([&] { return count_lines(z->err_so_far(), line) == before + 1; }, 30000ms))
          << z->err_so_far();
    }
  }
  // Only the launches handed over reached the instance.
  const std::string heard = z->err_so_far();
  std::size_t later = 0;
  for (std::size_t at = 0; (at = heard.find("] first=false", at)) != std::string::npos; ++at) ++later;
  EXPECT_EQ(later, handed) << heard;
  EXPECT_EQ(heard.find(missing.string()), std::string::npos) << heard;
  EXPECT_EQ(heard.find(empty.string()), std::string::npos) << heard;
  zelto->signal(SIGTERM);
  EXPECT_EQ(zelto->wait(20000ms).exit_code, 0);
}

// Every launch takes the same place, so the file manager and the right-click
// send reach the running program: the runtime folder, else the place in the
// home, never /tmp, whatever the length of either (a home of more than about
// 70 bytes without a runtime folder once sent the program to a private folder
// no later launch found, and the later launch failed on the port).
TEST(StartGuard, EveryLaunchTakesThePlaceOfTheFirstAndReachesIt) {
  const struct {
    const char* name;
    bool runtime;       // XDG_RUNTIME_DIR, else empty
    bool long_runtime;  // its socket path longer than a socket address holds
    bool long_home;     // the same for the home's place
  } cases[] = {
      {"a runtime folder", true, false, false},
      {"a runtime folder and a long home", true, false, true},
      {"no runtime folder", false, false, false},
      {"no runtime folder and a long home", false, false, true},
      {"a long runtime folder and a long home", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramPlace p;
    fs::path runtime;
    if (c.runtime) {
      runtime = c.long_runtime ? p.t / std::string(120, 'r') : p.run;
      fs::create_directories(runtime);
      ::chmod(runtime.c_str(), 0700);
    }
    const fs::path home = c.long_home ? p.t / std::string(80, 'h') : p.home;
    fs::create_directories(home);
    const fs::path used = c.runtime ? runtime / "app.kelvornad.desktop" : home / ".cache" / "app.kelvornad.desktop";
    ASSERT_EQ((used / "instance.sock").native().size() > 107, c.runtime ? c.long_runtime : c.long_home);
    const std::vector<std::string> env =
        p.headless_env({"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string(), "XDG_CACHE_HOME="});
    ChildProcess zelto({program_binary(), "--data", p.data.string()}, env);
    wait_for_line(zelto, "[app] engine started, port ", 60000ms);
    EXPECT_TRUE(fs::is_socket(used / "instance.sock"));
    const std::string log = read_file(p.data / "app.log");
    EXPECT_EQ(log.find("refused the instance folder"), std::string::npos) << log;
    const fs::path shown = p.t / "shown";
    fs::create_directories(shown);
    write_file(shown / "a.txt", "a");
    for (const std::vector<std::string>& later : {std::vector<std::string>{program_binary(), "--files"},
                                                  std::vector<std::string>{program_binary(), "--send", "a.txt"}}) {
      ChildResult r = run_child(later, 30000ms, env, shown.string());
      EXPECT_EQ(r.exit_code, 0) << later[1] << r.err;
    }
    EXPECT_TRUE(wait_until(
        [&] { return zelto.err_so_far().find("\"--send\", \"a.txt\"] first=false") != std::string::npos; }, 30000ms))
        << zelto.err_so_far();
    EXPECT_NE(zelto.err_so_far().find("\"--files\"] first=false"), std::string::npos) << zelto.err_so_far();
    zelto.signal(SIGTERM);
    ChildResult ended = zelto.wait(20000ms);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }
}

// Neither the runtime folder nor the home can hold the instance folder (the
// home's cache is a file): the run guards itself in a private folder under
// TMPDIR and starts. A later launch cannot find it: it finds the Zelto on the
// engine's port instead and says that it cannot reach it, never the port's
// error, ending with status 1 before it makes anything in a data folder. It
// leaves no folder of its own behind, and the run's own goes when it ends.
TEST(StartGuard, APrivateFolderIsLeftBehindByNoLaunchAndALaterOneSaysItCannotReachIt) {
  ProgramPlace p;
  const fs::path tmp = p.t / "tmp", cache = p.home / "cache-file", home_place = cache / "app.kelvornad.desktop";
  write_file(cache, "x");
  fs::create_directories(tmp);
  const std::vector<std::string> env =
      p.headless_env({"XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=" + cache.string(), "TMPDIR=" + tmp.string()});
  ChildProcess zelto({program_binary(), "--data", p.data.string(), "--hidden"}, env);
  wait_for_line(zelto, "[app] engine started, port ", 60000ms);
  auto entries = [&tmp] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(tmp)) found.push_back(e.path());
    return found;
  };
  const std::vector<fs::path> made = entries();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].filename().string().rfind("app.kelvornad.desktop-" + std::to_string(::geteuid()) + "-", 0), 0u);
  const std::string refused = "cannot create " + home_place.string() + ": Not a directory (os error 20)";
  const std::string log = read_file(p.data / "app.log");
  EXPECT_TRUE(has_line(log, "[app] refused the instance folder: " + refused + "; this run uses the private folder " +
                                made[0].string() + ", where a later launch does not find it"))
      << log;

  const fs::path fresh = p.t / "fresh";
  for (const fs::path& data : {p.data, fresh}) {
    ChildResult later = run_child({program_binary(), "--data", data.string(), "--files"}, 60000ms, env);
    EXPECT_EQ(later.exit_code, 1) << later.err;
    EXPECT_TRUE(has_line(later.err, "[app] Zelto 已在运行，但无法联系到它（端口 53317 上的 Zelto 没有可以找到的实例文件夹：" +
                                        refused + "）；请先退出正在运行的 Zelto 再试"))
        << later.err;
    EXPECT_EQ(later.err.find("端口 53317 是否被占用"), std::string::npos) << later.err;
    EXPECT_EQ(later.err.find("bind tcp"), std::string::npos) << later.err;
    EXPECT_EQ(entries(), made);  // the later launch's own private folder went with it
  }
  EXPECT_FALSE(fs::exists(fresh));  // nothing made in the data folder it named
  EXPECT_EQ(zelto.err_so_far().find("first=false"), std::string::npos) << zelto.err_so_far();

  zelto.signal(SIGTERM);
  ChildResult ended = zelto.wait(20000ms);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_TRUE(entries().empty());
}

// A start whose port is held by a Zelto it did not find where it looked (one
// of another login session, with another runtime folder) says that a Zelto
// runs that it cannot reach, not the port's error; a port held by another
// program is still the port's (start_failure_test).
TEST(StartGuard, APortHeldByAZeltoOfAnotherSessionIsNamedSo) {
  ProgramPlace p, other;  // both made while the port is free
  auto running = start(p);
  ChildResult later = run_child({program_binary(), "--data", other.data.string(), "--hidden"}, 60000ms,
                                other.headless_env());
  EXPECT_EQ(later.exit_code, 101) << later.err;
  EXPECT_TRUE(has_line(later.err, "[app] 无法启动：Zelto 已在运行，但无法联系到它（端口 53317 上的 Zelto 不在实例文件夹 " +
                                      other.guard().string() + " 中，是另一个用户或另一个会话的吗？）；请先退出正在运行的 Zelto 再试"))
      << later.err;
  EXPECT_EQ(later.err.find("是否被占用"), std::string::npos) << later.err;
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait(20000ms).exit_code, 0);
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

// "--data=X" is "--data X": a first instance given it runs on X, not on the
// default folder, and a later one with another X is refused as with
// "--data X". An argument the program does not understand ends a launch with
// status 2, naming it on standard error, before anything starts: no folder is
// made and a running instance hears nothing of it.
TEST(CommandLine, DataWithEqualsNamesTheFolderAndAnArgumentNotUnderstoodIsRefused) {
  ProgramPlace p;
  const fs::path untouched = p.t / "untouched";
  const fs::path default_folder = p.home / ".config" / "Kelvornad";
  const std::string help = "（zelto --help 列出可用的参数）";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"--bogus"}, "[app] 无法识别的参数：--bogus" + help},
      {{"--files=yes"}, "[app] 无法识别的参数：--files=yes" + help},
      {{"--hidden", "a.png"}, "[app] 无法识别的参数：a.png" + help},
      {{"--bogus", "--help"}, "[app] 无法识别的参数：--bogus" + help},
      {{"--setup-adb"}, "[app] 参数 --setup-adb 缺少值" + help},
  };
  auto refuse_all = [&] {
    for (const auto& c : refused) {
      std::vector<std::string> argv = {program_binary(), "--data=" + untouched.string()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ChildResult r = run_child(argv, 30000ms, p.headless_env());
      EXPECT_EQ(r.exit_code, 2) << c.err << r.err;
      EXPECT_EQ(r.err, c.err + "\n");
      EXPECT_EQ(r.out, "");
    }
  };
  refuse_all();
  EXPECT_FALSE(fs::exists(untouched));
  EXPECT_FALSE(fs::exists(p.guard()));
  EXPECT_FALSE(fs::exists(default_folder));

  ChildProcess zelto({program_binary(), "--data=" + p.data.string(), "--hidden"}, p.headless_env());
  wait_for_line(zelto, "[app] engine started, port ", 60000ms);
  EXPECT_TRUE(fs::exists(p.data / "config.json"));
  EXPECT_TRUE(fs::exists(p.data / "app.log"));
  EXPECT_FALSE(fs::exists(default_folder));

  // Beside it: refused launches hand nothing over, another folder is refused
  // by name, the same one in either spelling is handed over.
  refuse_all();
  EXPECT_FALSE(fs::exists(untouched));
  ChildResult other = run_child({program_binary(), "--data=" + untouched.string(), "--files"}, 30000ms, p.headless_env());
  EXPECT_EQ(other.exit_code, 1) << other.err;
  EXPECT_NE(other.err.find("要使用数据文件夹 " + untouched.string() + "，请先退出正在运行的 Zelto"), std::string::npos)
      << other.err;
  EXPECT_FALSE(fs::exists(untouched));
  ChildResult same = run_child({program_binary(), "--data=" + p.data.string(), "--files"}, 30000ms, p.headless_env());
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_TRUE(wait_until([&] { return zelto.err_so_far().find("\"--files\"] first=false") != std::string::npos; },
                         30000ms))
      << zelto.err_so_far();
  const std::string heard = zelto.err_so_far();
  std::size_t heard_launches = 0;
  for (std::size_t at = 0; (at = heard.find("first=false", at)) != std::string::npos; ++at) ++heard_launches;
  EXPECT_EQ(heard_launches, 1u) << heard;  // the one that was understood
  EXPECT_EQ(heard.find("bogus"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("a.png"), std::string::npos) << heard;
  zelto.signal(SIGTERM);
  EXPECT_EQ(zelto.wait(20000ms).exit_code, 0);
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

// GNOME Files runs the right-click script in the shown folder with the
// selected names as they are. Names that look like options are files there:
// the program keeps its default data folder, opens nothing else and queues
// every name, as the launch that starts it and as a later one.
TEST(RightClickSend, NamesThatLookLikeOptionsAreQueuedAsFiles) {
  ProgramPlace p;
  const fs::path data = p.home / ".config" / "Kelvornad";  // the default data folder
  fs::create_directories(data);
  write_file(data / "config.json",
             R"({"device_id":"0123456789abcdef","name":"PC","peers":[{"id":"phone1","name":"Pixel",)"
             R"("platform":"android","psk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]})");
  const fs::path script = p.t / "send-to-zelto";
  write_file(script, platform::linux_desktop::sendto_script_text({fs::path(program_binary()), {}}));
  ::chmod(script.c_str(), 0755);
  const std::vector<std::string> names = {"--data", "x", "--files", "--setup-adb", "--hidden", "-h"};
  std::vector<std::string> argv = {script.string()};
  argv.insert(argv.end(), names.begin(), names.end());
  std::unique_ptr<ChildProcess> running;
  // Its standard error: app.log folds a line repeated within a minute.
  auto err_text = [&running] { return running ? running->err_so_far() : std::string(); };
  for (const char* folder : {"shown", "later"}) {
    SCOPED_TRACE(folder);
    const fs::path shown = p.t / folder;
    fs::create_directories(shown);
    for (const std::string& n : names) write_file(shown / n, "a file named " + n);
    const std::size_t before = count_lines(err_text(), "[send] Explorer completed: sent=0, queued=6");
    if (!running) {
      // Not running: the script's launch becomes the instance.
      running = std::make_unique<ChildProcess>(argv, p.headless_env(), shown.string());
    } else {
      ChildResult later = run_child(argv, 30000ms, p.headless_env(), shown.string());
      EXPECT_EQ(later.exit_code, 0) << later.err;
      EXPECT_EQ(later.out, "");  // no usage text
    }
    EXPECT_TRUE(wait_until(
        [&] { return count_lines(err_text(), "[send] Explorer completed: sent=0, queued=6") == before + 1; }, 90s))
        << err_text();
    EXPECT_TRUE(fs::exists(data / "app.log"));  // the default data folder is the one in use
    // Nothing was made in the shown folder: "x" is still the file.
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(shown)) {
      present.push_back(e.path().filename().string());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.path()))) << e.path();
    }
    std::sort(present.begin(), present.end());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(present, sorted);
  }
  json::Value queue = json::parse(read_file(data / "send-queue.json"));
  ASSERT_EQ(queue.size(), 12u) << queue.dump();
  for (std::size_t i = 0; i < queue.size(); ++i)
    EXPECT_EQ(queue[i]["path"], (p.t / (i < 6 ? "shown" : "later") / names[i % 6]).string());
  const std::string err = running->err_so_far();
  EXPECT_EQ(err.find("[setup-adb]"), std::string::npos) << err;
  EXPECT_EQ(err.find("cannot create window"), std::string::npos) << err;  // no window of any kind
  EXPECT_EQ(running->out_so_far(), "");
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait(20000ms).exit_code, 0);
}

// The program file replaced while the program runs (an upgrade, a rebuild):
// the entries name the file now installed, never "<path> (deleted)"; with no
// file left the switches fail with the reason and the page shows them off.
TEST(DesktopEntries, NameTheInstalledFileAfterTheRunningOneWasReplaced) {
  ProgramPlace p;
  const fs::path exe = p.t / "bin" / "zelto";
  fs::create_directories(exe.parent_path());
  fs::copy_file(program_binary(), exe);
  ChildProcess zelto({exe.string(), "--data", p.data.string(), "--hidden"}, p.headless_env({"ZELTO_PAGE_HOST=1"}));
  PageClient page(wait_for_line(zelto, "[page-host] ", 60s));
  // Replaced as a package manager does: a new file renamed over the old one.
  fs::copy_file(program_binary(), p.t / "bin" / "zelto.new");
  fs::rename(p.t / "bin" / "zelto.new", exe);
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(zelto.pid()) + "/exe"), exe.string() + " (deleted)");

  auto invoke = [&](const char* command, bool on) {
    auto reply = page.invoke(command, nlohmann::json{{"on", on}});
    EXPECT_TRUE(reply) << command << zelto.err_so_far();
    return reply ? *reply : PageClient::Reply{};
  };
  auto state = [&] {
    auto s = page.invoke("get_state", nlohmann::json::object());
    EXPECT_TRUE(s && s->ok);
    return s ? s->value : nlohmann::json();
  };
  for (const char* command : {"set_autostart", "set_sendto"}) EXPECT_TRUE(invoke(command, true).ok) << command;
  const std::string autostart = read_file(p.home / ".config" / "autostart" / "kelvornad.desktop");
  EXPECT_NE(autostart.find("Exec=\"" + exe.string() + "\" \"--data\""), std::string::npos) << autostart;
  const std::string script = read_file(p.home / ".local" / "share" / "nautilus" / "scripts" / "发送到 Zelto 手机");
  EXPECT_NE(script.find("exec '" + exe.string() + "' '--data'"), std::string::npos) << script;
  for (const std::string& text : {autostart, script}) EXPECT_EQ(text.find("(deleted)"), std::string::npos) << text;
  EXPECT_EQ(state()["autostart"], true);

  // Removed: nothing names a program file any more.
  fs::remove(exe);
  for (const char* command : {"set_autostart", "set_sendto"}) {
    EXPECT_TRUE(invoke(command, false).ok) << command;
    const PageClient::Reply on = invoke(command, true);
    EXPECT_FALSE(on.ok) << command;
    EXPECT_EQ(on.value, std::string(platform::PROGRAM_FILE_MISSING)) << command;
  }
  const nlohmann::json shown = state();
  EXPECT_EQ(shown["autostart"], false);
  EXPECT_EQ(shown["sendto"], false);
  zelto.signal(SIGTERM);
  EXPECT_EQ(zelto.wait(20000ms).exit_code, 0);
}
