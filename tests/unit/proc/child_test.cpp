// Child processes: what a child inherits, how its output, input, exit and
// deadline are handled, PATH lookup, start failures and detached children.
#include "core/proc/child.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::proc {
namespace {

using namespace std::chrono_literals;

// fds maps a descriptor number to its target text. sig_blk and sig_ign hold the hex masks of
// blocked and ignored signals.
struct Report {
  std::map<int, std::string> fds;
  std::string sig_blk, sig_ign;
};

// Reads the probe's report line by line. "fd 0 /dev/null" gives fds[0] = "/dev/null", and the text
// after the seven-character "SigBlk:" or "SigIgn:" label, once its spaces or tabs are skipped, is
// kept as the mask. Other lines are ignored, and a repeated fd overwrites the earlier entry.
Report parse_report(const std::string& text) {
  Report r;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("fd ", 0) == 0) {
      std::istringstream fields(line.substr(3));
      int fd = -1;
      std::string target;
      fields >> fd >> target;
      r.fds[fd] = target;
    } else if (line.rfind("SigBlk:", 0) == 0) {
      r.sig_blk = line.substr(line.find_first_not_of(" \t", 7));
    } else if (line.rfind("SigIgn:", 0) == 0) {
      r.sig_ign = line.substr(line.find_first_not_of(" \t", 7));
    }
  }
  return r;
}

// Holds what a running program typically has: a TCP listener, a UDP socket,
// an open file without close-on-exec, stop signals blocked, SIGPIPE and
// SIGUSR2 ignored. Restores all of it at the end.
class BusyProcess {
 public:
  // The zeroed address leaves the port at 0, so both sockets get a free loopback port from the
  // kernel.
  explicit BusyProcess(const std::filesystem::path& file) {
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(tcp_, 4), 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    file_ = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC on purpose
    EXPECT_GE(file_, 0);
    sigset_t set;
    sigemptyset(&set);
    // pthread_sigmask blocks these signals for the calling thread only. The old mask is saved so
    // the destructor can restore it.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    old_pipe_ = std::signal(SIGPIPE, SIG_IGN);
    old_usr2_ = std::signal(SIGUSR2, SIG_IGN);
  }
  // Undoes the constructor in reverse order: the signal handlers, then the mask, then the
  // descriptors.
  ~BusyProcess() {
    std::signal(SIGUSR2, old_usr2_);
    std::signal(SIGPIPE, old_pipe_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::close(file_);
    ::close(udp_);
    ::close(tcp_);
  }

 private:
  int tcp_ = -1, udp_ = -1, file_ = -1;
  sigset_t old_mask_{};
  void (*old_pipe_)(int) = SIG_DFL;
  void (*old_usr2_)(int) = SIG_DFL;
};

// BusyProcess holds extra descriptors and signal state while the probe runs. The probe still sees
// only 0, 1 and 2, stdin is /dev/null, and both signal masks are zero.
TEST(ChildInheritance, OnlyStandardDescriptorsAndNoSignalState) {
  test::TempDir dir;
  BusyProcess busy(dir / "open-file");
  Finished f = run(Command{.program = ZELTO_PROC_PROBE});
  ASSERT_TRUE(f.success()) << f.err;
  Report r = parse_report(f.out);
  std::set<int> fds;
  for (const auto& [fd, target] : r.fds) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << f.out;
  EXPECT_EQ(r.fds[0], "/dev/null");
  EXPECT_EQ(r.sig_blk, "0000000000000000");
  EXPECT_EQ(r.sig_ign, "0000000000000000");
}

// The detached probe writes its report to the given file. The loop polls for it up to 1000 × 10
// ms, which is about 10 s.
TEST(ChildInheritance, DetachedChildToo) {
  test::TempDir dir;
  BusyProcess busy(dir / "open-file");
  auto report = dir / "report";
  spawn_detached(Command{.program = ZELTO_PROC_PROBE, .args = {report.string()}});
  for (int i = 0; i < 1000 && !std::filesystem::exists(report); ++i) std::this_thread::sleep_for(10ms);
  Report r = parse_report(test::read_file(report));
  std::set<int> fds;
  for (const auto& [fd, target] : r.fds) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(r.fds[0], "/dev/null");
  // A detached child also gets /dev/null as standard output, since nothing reads it.
  EXPECT_EQ(r.fds[1], "/dev/null");
  EXPECT_EQ(r.sig_blk, "0000000000000000");
  EXPECT_EQ(r.sig_ign, "0000000000000000");
}

// Runs script through /bin/sh -c, so each test can express its child as one shell line.
Command sh(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// Standard output and standard error are captured separately, and exit 3 comes back as exit_code
// 3.
TEST(ChildOutput, SeparatesStreamsAndReportsExitStatus) {
  Finished f = run(sh("printf 'one\\n'; printf 'two' >&2; printf 'three'; exit 3"));
  EXPECT_EQ(f.out, "one\nthree");
  EXPECT_EQ(f.err, "two");
  EXPECT_EQ(f.exit_code, 3);
  EXPECT_FALSE(f.success());
}

TEST(ChildOutput, BothStreamsFullAtOnceDoNotDeadlock) {
  // Each stream far beyond a pipe's buffer, the error stream first: a reader
  // that drained standard output alone would wait forever.
  Finished f = run(sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"));
  // Both sizes arrive whole, so both streams were drained together.
  EXPECT_TRUE(f.success());
  EXPECT_EQ(f.err.size(), 3000000u);
  EXPECT_EQ(f.out.size(), 2000000u);
}

// The shell kills itself, so "sleep 5" never runs. A signal death reports exit_code -1, with the
// signal number in signal.
TEST(ChildOutput, SignalEndIsNoExitCode) {
  Finished f = run(sh("kill -TERM $$; sleep 5"));
  EXPECT_EQ(f.exit_code, -1);
  EXPECT_EQ(f.signal, SIGTERM);
  EXPECT_FALSE(f.success());
}

// 1 << 20 is 1048576 bytes. Output stops at exactly that, and the child is ended instead of
// sleeping out its 30 seconds.
TEST(ChildOutput, LimitCutsAndEndsTheChild) {
  Command c = sh("head -c 5000000 /dev/zero; sleep 30");
  c.output_limit = 1 << 20;
  Finished f = run(c);
  EXPECT_TRUE(f.output_cut);
  EXPECT_EQ(f.out.size(), std::size_t{1} << 20);
  EXPECT_FALSE(f.success());
}

// A sink that returns true keeps the child going and takes every byte. f.out stays empty, while
// standard error is still captured.
TEST(ChildOutput, SinkTakesTheOutputAndCanEndTheChild) {
  // Everything, in order, and nothing kept besides.
  std::string seen;
  Command all = sh("head -c 3000000 /dev/zero | tr '\\0' a; printf end; printf err >&2");
  all.out_sink = [&](std::string_view piece) {
    seen += piece;
    return true;
  };
  Finished f = run(all);
  EXPECT_TRUE(f.success());
  EXPECT_EQ(seen, std::string(3000000, 'a') + "end");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "err");

  // A refusal ends a child that would go on for ever.
  std::size_t taken = 0;
  // yes writes forever. Once taken reaches 1000000 the sink returns false, and the child is killed
  // with SIGKILL and marked output_cut.
  Command endless = sh("yes");
  endless.out_sink = [&](std::string_view piece) {
    taken += piece.size();
    return taken < 1000000;
  };
  f = run(endless);
  EXPECT_TRUE(f.output_cut);
  EXPECT_EQ(f.signal, SIGKILL);
  EXPECT_FALSE(f.success());
}

// The Stopper is shared. One request ends the running child with SIGKILL and marks it stopped,
// whether or not a deadline is set. Later commands given the same stopper are stopped before any
// output, while a command without it still runs.
TEST(ChildStop, EndsARunningChildAndLaterOnesAtOnce) {
  struct Case {
    const char* script;
    bool deadline;
  } cases[] = {
      {"printf started; sleep 60", false},
      {"printf started; sleep 60", true},
      // Its outputs closed, the child still runs: the wait for its end is stopped too.
      {"printf started; exec >/dev/null 2>&1; sleep 60", false},
  };
  for (const auto& c : cases) {
    auto stop = std::make_shared<Stopper>();
    Command cmd = sh(c.script);
    cmd.stop = stop;
    if (c.deadline) cmd.deadline = 120s;
    std::atomic<bool> started{false};
    cmd.out_sink = [&](std::string_view) {
      started = true;
      return true;
    };
    std::future<Finished> running = std::async(std::launch::async, [&] { return run(cmd); });
    // Waits up to 2000 × 5 ms for the first output, so the stop request comes after the child has
    // really started.
    for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(started) << c.script;
    stop->request();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << c.script;
    Finished f = running.get();
    EXPECT_TRUE(f.stopped) << c.script;
    EXPECT_FALSE(f.success());
    EXPECT_EQ(f.signal, SIGKILL) << c.script;

    // The request stays in force on the Stopper. Only commands that carry it are affected.
    Finished later = run(sh("echo ran"));
    EXPECT_EQ(later.out, "ran\n");
    Command again = sh("echo ran");
    again.stop = stop;
    later = run(again);
    EXPECT_TRUE(later.stopped);
    EXPECT_EQ(later.out, "");
  }
}

TEST(ChildInput, BytesReachTheChildBeyondAPipeBuffer) {
  std::string input;
  // Decimal lines are appended until the input reaches at least 300000 bytes, well past a pipe's
  // buffer. Feeding input and reading cat's echo must therefore overlap.
  for (int i = 0; input.size() < 300000; ++i) input += std::to_string(i) + "\n";
  Finished f = run(Command{.program = "cat", .input = input});
  EXPECT_TRUE(f.success());
  EXPECT_EQ(f.out, input);
}

TEST(ChildInput, ChildThatReadsNothingDoesNotHurtTheCaller) {
  // The caller's own SIGPIPE disposition is the default here: a write to the
  // closed pipe must not end the test process.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  // The shell exits without reading its 2000000 input bytes. The failed write must not take the
  // test down, and exit code 4 is still reported.
  Finished f = run(Command{.program = "/bin/sh", .args = {"-c", "exit 4"}, .input = std::string(2000000, 'x')});
  std::signal(SIGPIPE, old);
  EXPECT_EQ(f.exit_code, 4);
}

// With no input, the child's stdin is at end of file, so cat returns at once.
TEST(ChildInput, WithoutInputTheChildReadsEndOfFile) {
  Finished f = run(sh("cat; echo end"));
  EXPECT_EQ(f.out, "end\n");
}

TEST(ChildEnvironment, OverridesAndRemovals) {
  ::setenv("ZELTO_PROC_TEST_GONE", "present", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // ${VAR-unset} prints "unset" only when the variable is absent, not when it is empty.
  Command c = sh("printf '%s|%s|%s' \"$LC_ALL\" \"${ZELTO_PROC_TEST_GONE-unset}\" \"$ZELTO_PROC_TEST_NEW\"");
  // An entry with a value overrides or adds a variable, and std::nullopt removes an inherited one.
  c.env = {{"LC_ALL", "C"}, {"ZELTO_PROC_TEST_GONE", std::nullopt}, {"ZELTO_PROC_TEST_NEW", "a b"}};
  Finished f = run(c);
  ::unsetenv("ZELTO_PROC_TEST_GONE");
  ::unsetenv("LC_ALL");
  EXPECT_EQ(f.out, "C|unset|a b");
}

// A setting the program makes for a library of its own is not passed on: a
// child sees the variable as the program found it, unless its Command or a
// later setting says otherwise.
TEST(ChildEnvironment, SettingsForThisProcessAloneAreNotInherited) {
  ::unsetenv("ZELTO_PROC_TEST_OWN");
  ::setenv("ZELTO_PROC_TEST_USERS", "theirs", 1);
  // Both calls change this process's own getenv results. The child still sees OWN as absent and
  // USERS as "theirs", the values before the first call.
  set_env_for_this_process("ZELTO_PROC_TEST_OWN", "mine");
  set_env_for_this_process("ZELTO_PROC_TEST_USERS", "mine");
  set_env_for_this_process("ZELTO_PROC_TEST_USERS", "mine again");
  EXPECT_STREQ(std::getenv("ZELTO_PROC_TEST_OWN"), "mine");
  EXPECT_STREQ(std::getenv("ZELTO_PROC_TEST_USERS"), "mine again");
  const Command seen = sh("printf '%s|%s' \"${ZELTO_PROC_TEST_OWN-unset}\" \"${ZELTO_PROC_TEST_USERS-unset}\"");
  EXPECT_EQ(run(seen).out, "unset|theirs");
  Command told = seen;
  // An explicit Command entry is passed through even for a variable set for this process alone.
  told.env = {{"ZELTO_PROC_TEST_OWN", "told"}};
  EXPECT_EQ(run(told).out, "told|theirs");
  ::setenv("ZELTO_PROC_TEST_OWN", "someone else's", 1);
  // A plain setenv after set_env_for_this_process is inherited like any other setting.
  EXPECT_EQ(run(seen).out, "someone else's|theirs");
  ::unsetenv("ZELTO_PROC_TEST_OWN");
  ::unsetenv("ZELTO_PROC_TEST_USERS");
}

// Output written before the 200 ms deadline is kept. The 20-second bound shows the child was not
// left to finish its 30-second sleep.
TEST(ChildDeadline, KillsAChildThatOutlivesIt) {
  auto start = std::chrono::steady_clock::now();
  Command c = sh("echo started; sleep 30");
  c.deadline = 200ms;
  Finished f = run(c);
  EXPECT_TRUE(f.timed_out);
  EXPECT_EQ(f.out, "started\n");
  EXPECT_FALSE(f.success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// The background sleep keeps the output pipe open after the shell is killed. run must still return
// with timed_out set.
TEST(ChildDeadline, ReachesAGrandchildHoldingTheOutput) {
  Command c = sh("sleep 30 & sleep 30");
  c.deadline = 200ms;
  Finished f = run(c);
  EXPECT_TRUE(f.timed_out);
}

// With no output to wait on, the child is still killed at the deadline with SIGKILL.
TEST(ChildDeadline, ChildThatClosedItsOutputsIsStillTimed) {
  Command c = sh("exec >/dev/null 2>&1; sleep 30");
  c.deadline = 200ms;
  Finished f = run(c);
  EXPECT_TRUE(f.timed_out);
  EXPECT_EQ(f.signal, SIGKILL);
}

TEST(ChildDeadline, FastChildIsNotTimedOut) {
  Command c = sh("exit 0");
  c.deadline = 20s;
  Finished f = run(c);
  EXPECT_TRUE(f.success());
  EXPECT_FALSE(f.timed_out);
}

// Each start failure throws StartError, carrying the errno and the system's text for it, from both
// run and spawn_detached. The PATH in Command::env, including its removal, is the one used to look
// the program up.
TEST(ChildStart, FailuresGiveTheSystemText) {
  test::TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  struct Case {
    Command cmd;
    int code;
    const char* text;
  } cases[] = {
      {Command{.program = (dir / "missing").string()}, ENOENT, "No such file or directory"},
      {Command{.program = "zelto-no-such-tool", .env = {{"PATH", dir.path().string()}}}, ENOENT,
       "No such file or directory"},
      {Command{.program = "ls", .env = {{"PATH", std::nullopt}}}, ENOENT, "No such file or directory"},
      {Command{.program = (dir / "not-executable").string()}, EACCES, "Permission denied"},
      {Command{.program = "not-executable", .env = {{"PATH", dir.path().string()}}}, EACCES, "Permission denied"},
      {Command{.program = ""}, ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.program);
    try {
      run(c.cmd);
      ADD_FAILURE() << "started";
    } catch (const StartError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_THROW(spawn_detached(c.cmd), StartError);
  }
}

// Empty entries are dropped, relative entries are kept, and an empty value gives no directories at
// all.
TEST(PathLookup, SplitsAtColonsAndSkipsEmptyEntries) {
  struct Case {
    std::string value;
    std::vector<std::filesystem::path> dirs;
  } cases[] = {
      {"", {}},
      {":", {}},
      {"/a", {"/a"}},
      {"/a::/b:", {"/a", "/b"}},
      {":/a:rel", {"/a", "rel"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_dirs(c.value), c.dirs) << c.value;
}

// A directory named tool in a, a non-executable tool in b and the empty entry are all skipped, so
// c wins over d.
TEST(PathLookup, FirstExecutableFileWins) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a" / "tool");  // a folder of that name
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "c");
  std::filesystem::create_directories(dir / "d");
  test::write_file(dir / "b" / "tool", "#!/bin/sh\n");
  ::chmod((dir / "b" / "tool").c_str(), 0644);  // not executable
  test::write_file(dir / "c" / "tool", "#!/bin/sh\necho c\n");
  ::chmod((dir / "c" / "tool").c_str(), 0755);
  test::write_file(dir / "d" / "tool", "#!/bin/sh\necho d\n");
  ::chmod((dir / "d" / "tool").c_str(), 0755);
  std::string path = (dir / "a").string() + ":" + (dir / "b").string() + "::" + (dir / "c").string() + ":" +
                     (dir / "d").string();
  EXPECT_EQ(find_on_path("tool", path), dir / "c" / "tool");
  // Without a PATH value nothing is found. A name containing a slash is not looked up at all.
  EXPECT_EQ(find_on_path("tool", std::nullopt), std::nullopt);
  EXPECT_EQ(find_on_path("c/tool", dir.path().string()), std::nullopt);

  // run resolves the program through the PATH in its env and runs c's tool.
  Finished f = run(Command{.program = "tool", .env = {{"PATH", path}}});
  EXPECT_EQ(f.out, "c\n");
}

// Empty PATH entries never stand for the current folder, in find_on_path or in run. The current
// path is restored at the end.
TEST(PathLookup, CurrentFolderIsNeverSearched) {
  test::TempDir dir;
  test::write_file(dir / "here-only", "#!/bin/sh\necho here\n");
  ::chmod((dir / "here-only").c_str(), 0755);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(find_on_path("here-only", std::string_view(":")), std::nullopt);
  EXPECT_EQ(find_on_path("here-only", std::string_view("")), std::nullopt);
  EXPECT_THROW(run(Command{.program = "here-only", .env = {{"PATH", "::/nonexistent:"}}}), StartError);
  std::filesystem::current_path(old);
}

// A detached child that exits must be reaped. Otherwise it stays in the process table as a zombie,
// and waiting for it to be gone would fail.
TEST(DetachedChild, IsReapedWhenItEnds) {
  pid_t pid = spawn_detached(sh("exit 0"));
  ASSERT_GT(pid, 0);
  bool gone = test::wait_process_gone(pid, 30s);
  EXPECT_TRUE(gone) << "the ended child stays in the process table";
}

// spawn_detached returns without waiting for the child. The test kills it afterwards and checks it
// is gone.
TEST(DetachedChild, ReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn_detached(sh("sleep 30"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::kill(pid, SIGKILL);
  bool gone = test::wait_process_gone(pid, 30s);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zelto::proc
