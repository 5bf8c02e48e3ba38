// The whole program held to 256 descriptors: a paired phone's burst of 1,500
// notifications, against a notification server that answers and one that
// never does. The program keeps answering its phone, its threads and
// descriptors stay where they were, the newest notification is shown (when
// the server answers), the drops are counted in the log, and it ends cleanly.
#include <dirent.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/notify_bus.hpp"
#include "tests/support/program_place.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::size_t entries_of(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Whether the process still runs (an ended child stays a zombie until reaped).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The sum of N over the lines "[notify] dropped N notifications: ...".
std::uint64_t dropped_in(const std::string& err) {
  const std::string head = "[notify] dropped ";
  std::uint64_t n = 0;
  for (std::size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1))
    n += std::stoull(err.substr(at + head.size(), 12));
  return n;
}

class NotificationFlood : public ::testing::TestWithParam<bool> {};

TEST_P(NotificationFlood, ABurstUnderA256DescriptorLimitLeavesTheProgramServing) {
  if (!python_peer_ready()) GTEST_SKIP() << "python3-cryptography is not installed";
  const bool silent = GetParam();
  ProgramPlace p;
  PrivateBus bus(false);
  NotificationRecorder recorder(bus, silent ? std::vector<std::string>{"--silent"} : std::vector<std::string>{"body"});
  // The program raises its soft limit to the hard one: both are 256 here.
  ChildProcess zelto({"/usr/bin/prlimit", "--nofile=256:256", "--", program_binary(), "--data", p.data.string(),
                      "--hidden"},
                     p.headless_env({"ZORVIK_PRINT_PAIR_URI=1", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()}));
  const std::string uri = wait_for_line(zelto, "[pair] uri ", 60s);
  const std::string identity = (p.t / "phone.json").string();
  ChildResult paired = run_child({PYTHON, PEER_SCRIPT, "pair", "--uri", uri, "--identity", identity, "--host",
                                  "127.0.0.1", "--port", "53317", "--timeout", "20"},
                                 60000ms);
  ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err << zelto.err_so_far();

  const int flood = 1500;
  std::string script;
  for (int i = 0; i < flood; ++i)
    script += Json{{"op", "send"},
                   {"header", {{"t", "notif"}, {"pkg", "com.example.chat"}, {"app", "Chat"},
                               {"title", "n" + std::to_string(i)}, {"text", "text " + std::to_string(i)}}}}
                  .dump() +
              "\n";
  // Still served after the burst.
  script += Json{{"op", "ping"}}.dump() + "\n" + Json{{"op", "sleep"}, {"seconds", 1}}.dump() + "\n";
  write_file(p.t / "script.jsonl", script);

  const std::string proc = "/proc/" + std::to_string(zelto.pid());
  const std::size_t threads = entries_of(proc + "/task"), fds = entries_of(proc + "/fd");
  ASSERT_GT(threads, 0u);
  std::size_t peak_threads = threads, peak_fds = fds;
  ChildProcess phone({PYTHON, PEER_SCRIPT, "session", "--identity", identity, "--port", "53317", "--script",
                      (p.t / "script.jsonl").string(), "--timeout", "120"});
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (running(phone.pid()) && std::chrono::steady_clock::now() < until) {
    peak_threads = std::max(peak_threads, entries_of(proc + "/task"));
    peak_fds = std::max(peak_fds, entries_of(proc + "/fd"));
    std::this_thread::sleep_for(1ms);  // the sampling period
  }
  ChildResult session = phone.wait(10000ms);
  ASSERT_EQ(session.exit_code, 0) << session.err << zelto.err_so_far().substr(0, 4000);

  if (silent) {
    // One call per deadline: nearly all of them dropped, and counted.
    EXPECT_TRUE(wait_until([&] { return dropped_in(zelto.err_so_far()) > flood / 2; }, 60s))
        << zelto.err_so_far().substr(0, 4000);
  } else {
    // The newest was still waiting when the burst ended: it is shown; each
    // of the others was shown or counted as dropped.
    auto shown = [&] {
      std::size_t n = 0;
      for (const Json& c : recorder.calls()) n += c.value("summary", "").rfind("Chat · n", 0) == 0;
      return n;
    };
    auto newest_shown = [&] {
      for (const Json& c : recorder.calls())
        if (c.value("summary", "") == "Chat · n" + std::to_string(flood - 1)) return true;
      return false;
    };
    EXPECT_TRUE(wait_until([&] { return newest_shown() && shown() + dropped_in(zelto.err_so_far()) == flood; }, 60s))
        << shown() << " shown, " << dropped_in(zelto.err_so_far()) << " dropped";
  }
  // One worker and one bus connection: no thread or descriptor per notification.
  EXPECT_LE(peak_threads, threads + 8) << "from " << threads;
  EXPECT_LE(peak_fds, fds + 16) << "from " << fds;

  zelto.signal(SIGTERM);
  ChildResult ended = zelto.wait(60000ms);
  EXPECT_EQ(ended.exit_code, 0) << ended.err.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Servers, NotificationFlood, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NeverAnswering" : "Answering"; });

}  // namespace
