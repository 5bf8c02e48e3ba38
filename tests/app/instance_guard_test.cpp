// The single-instance guard: its places and private folder, the lock, the
// data folder it publishes, and handing a later launch's arguments over its
// socket, with the bounds that keep other users and stuck clients out.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/atomic_file.hpp"
#include "core/program/panic_log.hpp"
#include "core/util/error.hpp"
#include "platform/linux/instance_guard.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace zelto::platform::linux_desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

InstanceTimings quick() {
  InstanceTimings t;
  t.connect_for = 2000ms;
  t.answer_within = 5000ms;
  t.retry_every = 10ms;
  t.read_within = 300ms;
  return t;
}

struct Received {
  std::mutex m;
  std::vector<LaunchMessage> messages;
  std::function<void(LaunchMessage)> sink() {
    return [this](LaunchMessage msg) {
      std::lock_guard lock(m);
      messages.push_back(std::move(msg));
    };
  }
  std::vector<LaunchMessage> copy() {
    std::lock_guard lock(m);
    return messages;
  }
};

int connect_raw(const fs::path& dir) { return connect_unix((dir / "instance.sock").string()); }

// Reads until the peer closes; returns what came.
std::string read_to_end(int fd) {
  std::string out;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// The places are this user's alone: the runtime folder, then the home's
// cache. Nothing in /tmp, where another user could take a name first or give
// it up later and so decide where a launch looks.
TEST(InstanceFolder, ThePlacesAreTheUsersOwn) {
  const struct {
    std::map<std::string, std::string> env;
    std::vector<fs::path> places;
  } cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}, {"HOME", "/h"}},
       {"/run/user/7/app.kelvornad.desktop", "/h/.cache/app.kelvornad.desktop"}},
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}}, {"/run/user/7/app.kelvornad.desktop"}},
      {{{"HOME", "/h"}}, {"/h/.cache/app.kelvornad.desktop"}},
      {{{"XDG_RUNTIME_DIR", "relative"}, {"HOME", "/h"}}, {"/h/.cache/app.kelvornad.desktop"}},
      {{{"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}}, {"/h/.cache/app.kelvornad.desktop"}},
      {{{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, {"/c/app.kelvornad.desktop"}},
      {{{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}}, {"/h/.cache/app.kelvornad.desktop"}},
      {{{"HOME", "rel"}}, {}},
      {{{"TMPDIR", "/t"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(instance_places(program::env_table(c.env)), c.places) << shown;
  }
  EXPECT_EQ(private_folder_parent(program::env_table({{"TMPDIR", "/t/x"}})), fs::path("/t/x"));
  EXPECT_EQ(private_folder_parent(program::env_table({{"TMPDIR", "rel"}})), fs::path("/tmp"));
  EXPECT_EQ(private_folder_parent(program::env_table({})), fs::path("/tmp"));
}

TEST(InstanceFolder, IsPrivateAndCheckedBeforeUse) {
  TempDir t;
  prepare_instance_dir(t / "new");
  EXPECT_EQ(mode_of(t / "new"), 0700u);
  prepare_instance_dir(t / "new");  // again, as the next run finds it
  EXPECT_EQ(mode_of(t / "new"), 0700u);

  fs::create_directory(t / "target");
  fs::create_directory_symlink(t / "target", t / "link");
  EXPECT_THROW(prepare_instance_dir(t / "link"), Error);
  write_file(t / "file", "x");
  EXPECT_THROW(prepare_instance_dir(t / "file"), Error);
  EXPECT_THROW(prepare_instance_dir(t / "missing-parent" / "dir"), Error);
  if (::geteuid() == 0) {
    fs::create_directory(t / "foreign");
    ASSERT_EQ(::chown((t / "foreign").c_str(), 65534, 65534), 0);
    try {
      prepare_instance_dir(t / "foreign");
      ADD_FAILURE() << "a folder of another user was accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("is not a directory of this user"), std::string::npos) << e.what();
    }
    EXPECT_EQ(mode_of(t / "foreign"), 0755u);  // not touched
  }
}

// This user's own folder open to others (an older version, a chmod) is
// closed and kept, with this user's files in it; what another user put in it
// while it was open goes, and one that cannot go refuses the folder.
TEST(InstanceFolder, TheUsersOwnOpenFolderIsClosedAndCleared) {
  for (unsigned mode : {0755u, 0770u, 0701u, 0777u, 01777u}) {
    SCOPED_TRACE(std::to_string(mode));
    TempDir t;
    const fs::path d = t / "open";
    fs::create_directory(d);
    write_file(d / "instance.lock", "");
    ::chmod(d.c_str(), mode);
    const bool root = ::geteuid() == 0;
    if (root) {
      write_file(d / "instance.sock", "theirs");
      ASSERT_EQ(::chown((d / "instance.sock").c_str(), 65534, 65534), 0);
      fs::create_directory(d / "their empty folder");
      ASSERT_EQ(::chown((d / "their empty folder").c_str(), 65534, 65534), 0);
    }
    prepare_instance_dir(d);
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_TRUE(fs::exists(d / "instance.lock"));
    EXPECT_FALSE(fs::exists(d / "instance.sock"));
    EXPECT_FALSE(fs::exists(d / "their empty folder"));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files can only be made as root";
  TempDir t;
  const fs::path d = t / "open";
  fs::create_directories(d / "theirs");
  write_file(d / "theirs" / "inside", "x");
  ASSERT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
  ::chmod(d.c_str(), 0777);
  try {
    prepare_instance_dir(d);
    ADD_FAILURE() << "a folder holding another user's folder was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(d.string() + " holds theirs of another user, which cannot be removed"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(mode_of(d), 0700u);  // closed all the same
}

namespace {

// The most bytes of a socket address's path, before its NUL.
constexpr std::size_t SOCKET_PATH_LIMIT = sizeof(sockaddr_un::sun_path) - 1;

// A folder under `under` whose instance.sock path is `length` bytes long, in
// names of at most 200 bytes.
fs::path with_socket_path_of(const fs::path& under, std::size_t length) {
  const std::size_t tail = std::string("/instance.sock").size();
  fs::path out = under;
  while (out.native().size() + tail < length) {
    const std::size_t left = length - tail - out.native().size();  // a slash and a name
    std::size_t name = std::min<std::size_t>(left - 1, 200);
    if (left - 1 - name == 1) --name;  // never a rest too short for another slash and name
    out /= std::string(name, 'x');
  }
  return out;
}

}  // namespace

// A place at the first folder that cannot be used (a link, a file, another
// user's folder) is refused with its reason; the run and every later launch use the next place, the home's,
// so later launches still find the running instance. Only when that is
// refused too does the run guard itself in a private folder that goes with it.
TEST(InstanceFolder, AnUnusablePlaceIsRefusedForTheNextOne) {
  struct Case {
    const char* name;
    // Makes the first place unusable; its path (spare: a folder to point at).
    std::function<fs::path(const fs::path& t, const fs::path& spare)> squat;
    std::string reason;  // after the place's path
  };
  std::vector<Case> cases = {
      {"a link to a folder",
       [](const fs::path& t, const fs::path& spare) {
         fs::create_directory_symlink(spare, t / "usual");
         return t / "usual";
       },
       " is not a directory of this user"},
      {"a dangling link",
       [](const fs::path& t, const fs::path& spare) {
         fs::create_directory_symlink(spare / "gone", t / "usual");
         return t / "usual";
       },
       " is not a directory of this user"},
      {"a file",
       [](const fs::path& t, const fs::path&) {
         write_file(t / "usual", "x");
         return t / "usual";
       },
       " is not a directory of this user"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's folder",
                     [](const fs::path& t, const fs::path&) {
                       fs::create_directory(t / "usual");
                       ::chmod((t / "usual").c_str(), 0700);
                       EXPECT_EQ(::chown((t / "usual").c_str(), 65534, 65534), 0);
                       return t / "usual";
                     },
                     " is not a directory of this user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directory(t / "spare");
    fs::create_directory(t / "tmp");
    const fs::path usual = c.squat(t.path(), t / "spare");
    const fs::path home_place = t / "home" / ".cache" / "app.kelvornad.desktop";  // its parents made as needed
    AcquiredGuard acquired = acquire_instance_guard({usual, home_place}, t / "tmp");
    ASSERT_TRUE(acquired.guard);
    ASSERT_TRUE(acquired.refused);
    EXPECT_EQ(*acquired.refused, usual.string() + c.reason);
    EXPECT_EQ(acquired.dir, home_place);
    EXPECT_TRUE(acquired.reachable);
    EXPECT_EQ(mode_of(home_place), 0700u);
    EXPECT_TRUE(fs::is_empty(t / "spare"));  // nothing went through the link
    EXPECT_TRUE(fs::is_empty(t / "tmp"));
    Received got;
    acquired.guard->serve(got.sink(), quick());
    // A later launch goes the same way and finds the instance there.
    AcquiredGuard later = acquire_instance_guard({usual, home_place}, t / "tmp");
    EXPECT_FALSE(later.guard);
    ASSERT_EQ(later.dir, home_place);
    EXPECT_EQ(hand_over(later.dir, LaunchMessage{"/w", {"zelto", "--files"}}, quick()), std::nullopt);
    EXPECT_EQ(got.copy().size(), 1u);
    acquired.guard.reset();
    EXPECT_TRUE(fs::is_empty(t / "tmp"));
  }

  // Every place refused (the home's cache a file as well), or none at all: a
  // private folder, gone with its run.
  TempDir t;
  fs::create_directory(t / "tmp");
  write_file(t / "usual", "x");
  write_file(t / "cache", "x");
  const struct {
    std::vector<fs::path> places;
    std::string refused;
  } alone[] = {
      {{t / "usual", t / "cache" / "app.kelvornad.desktop"},
       (t / "usual").string() + " is not a directory of this user; cannot create " +
           (t / "cache" / "app.kelvornad.desktop").string() + ": Not a directory (os error 20)"},
      {{}, "no place for it: neither XDG_RUNTIME_DIR nor XDG_CACHE_HOME nor HOME is an absolute path"},
  };
  for (const auto& c : alone) {
    SCOPED_TRACE(c.refused);
    AcquiredGuard last = acquire_instance_guard(c.places, t / "tmp");
    ASSERT_TRUE(last.guard);
    EXPECT_FALSE(last.reachable);
    EXPECT_EQ(last.refused, c.refused);
    EXPECT_EQ(last.dir.parent_path(), t / "tmp");
    EXPECT_EQ(last.dir.filename().string().rfind("app.kelvornad.desktop-" + std::to_string(::geteuid()) + "-", 0), 0u);
    EXPECT_EQ(mode_of(last.dir), 0700u);
    last.guard.reset();
    EXPECT_TRUE(fs::is_empty(t / "tmp"));
  }

  // A trusted folder is used as it is and stays; the home is not touched.
  AcquiredGuard usual = acquire_instance_guard({t / "usual-ok", t / "home" / "place"}, t / "tmp-missing");
  ASSERT_TRUE(usual.guard);
  EXPECT_FALSE(usual.refused);
  EXPECT_EQ(usual.dir, t / "usual-ok");
  usual.guard.reset();
  EXPECT_TRUE(fs::is_directory(t / "usual-ok"));
  EXPECT_FALSE(fs::exists(t / "home"));
}

// A place is used whatever the length of its socket's path (a home of more
// than about 70 bytes without a runtime folder): the instance listens there
// and every later launch takes the same place and reaches it, never a private
// folder no later launch finds. Beyond what a socket address holds the
// socket is named through the folder's descriptor, on both sides.
TEST(InstanceFolder, ASocketPathOfAnyLengthIsServedAndReachedThere) {
  const struct {
    const char* name;
    std::size_t length;  // of <place>/instance.sock
  } cases[] = {
      {"the most a socket address holds", SOCKET_PATH_LIMIT},
      {"a byte more", SOCKET_PATH_LIMIT + 1},
      {"a long home", 300},
      {"a very deep one", 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directory(t / "tmp");
    const fs::path place = with_socket_path_of(t / "home", c.length);
    ASSERT_EQ((place / "instance.sock").native().size(), c.length);
    const std::vector<fs::path> places = {place, t / "next" / "place"};
    AcquiredGuard first = acquire_instance_guard(places, t / "tmp");
    ASSERT_TRUE(first.guard);
    EXPECT_EQ(first.dir, place);
    EXPECT_FALSE(first.refused);
    EXPECT_TRUE(first.reachable);
    EXPECT_EQ(mode_of(place), 0700u);
    Received got;
    first.guard->serve(got.sink(), quick());
    EXPECT_TRUE(fs::is_socket(place / "instance.sock"));

    AcquiredGuard later = acquire_instance_guard(places, t / "tmp");
    EXPECT_FALSE(later.guard);
    ASSERT_EQ(later.dir, place);
    EXPECT_EQ(hand_over(later.dir, LaunchMessage{"/w", {"zelto", "--files"}}, quick()), std::nullopt);
    EXPECT_EQ(got.copy(), (std::vector<LaunchMessage>{{"/w", {"zelto", "--files"}}}));
    first.guard.reset();
    // Nothing anywhere else: no private folder, no next place.
    EXPECT_TRUE(fs::is_empty(t / "tmp"));
    EXPECT_FALSE(fs::exists(t / "next"));
  }
}

// A private folder goes with its run however the run ends: also by a panic
// (a start that fails ends with status 101), and also when it was made in
// /tmp because the folder for private ones cannot hold one.
TEST(InstanceFolder, APrivateFolderGoesWhenTheRunEndsByAPanic) {
  for (const bool unusable_parent : {false, true}) {
    SCOPED_TRACE(unusable_parent ? "the parent cannot hold one" : "in its parent");
    TempDir t;
    fs::create_directory(t / "tmp");
    write_file(t / "usual", "x");
    const fs::path parent = unusable_parent ? t / "missing" : t / "tmp";
    const fs::path noted = t / "made";
    EXPECT_EXIT(
        {
          program::install_panic_hook(t / "kelvornad.log");
          AcquiredGuard last = acquire_instance_guard({t / "usual"}, parent);
          write_file(noted, last.dir.string());
          program::fatal_panic("无法启动：bind tcp: Address already in use (os error 98)（端口 53317 是否被占用？）");
        },
        ::testing::ExitedWithCode(101), "");
    const fs::path made = read_file(noted);
    EXPECT_EQ(made.parent_path(), unusable_parent ? fs::path("/tmp") : t / "tmp");
    EXPECT_EQ(made.filename().string().rfind("app.kelvornad.desktop-" + std::to_string(::geteuid()) + "-", 0), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << made;
  }
  // A guard in a place of the user's own is no private folder: a panic leaves it.
  TempDir t;
  EXPECT_EXIT(
      {
        AcquiredGuard usual = acquire_instance_guard({t / "usual"}, t.path());
        program::fatal_panic("a failure");
      },
      ::testing::ExitedWithCode(101), "");
  EXPECT_TRUE(fs::is_directory(t / "usual"));
}

TEST(InstanceGuard, OneHolderAtATimeAndNoChildKeepsTheLock) {
  TempDir t;
  auto first = InstanceGuard::acquire(t / "g");
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceGuard::acquire(t / "g"));
  // A child started while the lock is held does not inherit it.
  pid_t child = -1;
  char sleep_arg[] = "5";
  char* argv[] = {const_cast<char*>("/bin/sleep"), sleep_arg, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  first.reset();
  EXPECT_TRUE(InstanceGuard::acquire(t / "g"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(InstanceGuard, LaterLaunchesAreHandedOverInOrderWithTheirBytes) {
  TempDir t;
  auto guard = InstanceGuard::acquire(t / "g");
  ASSERT_TRUE(guard);
  // A dead instance's socket file is in the way; serving replaces it.
  write_file(t / "g" / "instance.sock", "stale");
  Received got;
  guard->serve(got.sink(), quick());

  std::vector<LaunchMessage> sent = {
      {"/home/me", {"/usr/bin/zelto"}},
      {"/home/me/pics", {"/usr/bin/zelto", "--send", "a.png", "", "caf\xe9.png"}},
      {"/", {"/usr/bin/zelto", "--hidden"}},
  };
  for (const LaunchMessage& m : sent) EXPECT_EQ(hand_over(t / "g", m, quick()), std::nullopt);
  EXPECT_EQ(got.copy(), sent);
}

// The instance's data folder, published beside its socket: absolute, the
// user's alone, read back only from a regular file; a stale one goes when a
// new instance cannot write its own.
TEST(InstanceGuard, TheDataFolderIsPublishedBesideTheSocket) {
  TempDir t;
  auto guard = InstanceGuard::acquire(t / "g");
  ASSERT_TRUE(guard);
  EXPECT_EQ(published_data_folder(t / "g"), std::nullopt);  // nothing yet
  publish_data_folder(t / "g", t / "data");
  EXPECT_EQ(published_data_folder(t / "g"), t / "data");
  EXPECT_EQ(mode_of(t / "g" / "data-folder"), 0600u);
  // A relative folder is the instance's own working folder's.
  publish_data_folder(t / "g", "rel/data");
  EXPECT_EQ(published_data_folder(t / "g"), fs::current_path() / "rel/data");

  // An earlier instance's file, and this one cannot write its own: none is left.
  const fs::path temporary = json::temp_path_for(t / "g" / "data-folder");
  fs::create_directory(temporary);
  EXPECT_THROW(publish_data_folder(t / "g", t / "data"), Error);
  EXPECT_EQ(published_data_folder(t / "g"), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "g" / "data-folder")));
  fs::remove(temporary);

  // Anything but a regular file in its place names nothing.
  write_file(t / "elsewhere", (t / "data").string());
  fs::create_symlink(t / "elsewhere", t / "g" / "data-folder");
  EXPECT_EQ(published_data_folder(t / "g"), std::nullopt);
  fs::remove(t / "g" / "data-folder");
  ASSERT_EQ(::mkfifo((t / "g" / "data-folder").c_str(), 0600), 0);
  EXPECT_EQ(published_data_folder(t / "g"), std::nullopt);  // at once, not waiting for a writer
}

// A later launch that reached the instance and then ends without handing
// over (it was refused) is not heard; the next launch is.
TEST(InstanceGuard, ALinkDroppedBeforeHandingOverIsNotHeard) {
  TempDir t;
  auto guard = InstanceGuard::acquire(t / "g");
  ASSERT_TRUE(guard);
  Received got;
  guard->serve(got.sink(), quick());
  std::string error;
  std::unique_ptr<InstanceLink> link = InstanceLink::reach(t / "g", quick(), error);
  ASSERT_TRUE(link) << error;
  link.reset();
  EXPECT_EQ(hand_over(t / "g", {"/w", {"zelto", "--files"}}, quick()), std::nullopt);
  EXPECT_EQ(got.copy(), (std::vector<LaunchMessage>{{"/w", {"zelto", "--files"}}}));

  // No instance: the error says why.
  auto timings = quick();
  timings.connect_for = 200ms;
  fs::create_directory(t / "empty");
  EXPECT_FALSE(InstanceLink::reach(t / "empty", timings, error));
  EXPECT_NE(error.find("connect to " + (t / "empty" / "instance.sock").string() + ": No such file or directory"),
            std::string::npos)
      << error;
}

TEST(InstanceGuard, AnInstanceStillStartingIsWaitedFor) {
  TempDir t;
  auto guard = InstanceGuard::acquire(t / "g");
  ASSERT_TRUE(guard);
  Received got;
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    guard->serve(got.sink(), quick());
  });
  EXPECT_EQ(hand_over(t / "g", {"/w", {"zelto"}}, quick()), std::nullopt);
  later.join();
  EXPECT_EQ(got.copy().size(), 1u);
}

TEST(InstanceGuard, NoInstanceMeansAnErrorNotASuccess) {
  TempDir t;
  fs::create_directory(t / "g");
  auto timings = quick();
  timings.connect_for = 200ms;
  auto error = hand_over(t / "g", {"/w", {"zelto"}}, timings);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
  LaunchMessage huge{"/w", {std::string(LAUNCH_MESSAGE_MAX, 'x')}};
  EXPECT_EQ(hand_over(t / "g", huge, timings), std::optional<std::string>("the arguments are larger than 4 MiB"));
}

TEST(InstanceGuard, OversizedSilentAndBrokenMessagesAreRefused) {
  TempDir t;
  auto guard = InstanceGuard::acquire(t / "g");
  ASSERT_TRUE(guard);
  Received got;
  guard->serve(got.sink(), quick());

  // A length over 4 MiB: closed without an answer and without reading on.
  int big = connect_raw(t / "g");
  const std::uint32_t over = LAUNCH_MESSAGE_MAX + 1;
  unsigned char head[4] = {static_cast<unsigned char>(over), static_cast<unsigned char>(over >> 8),
                           static_cast<unsigned char>(over >> 16), static_cast<unsigned char>(over >> 24)};
  ASSERT_EQ(::write(big, head, 4), 4);
  EXPECT_EQ(read_to_end(big), "");
  ::close(big);

  // A client that sends nothing holds the instance no longer than its read limit.
  int silent = connect_raw(t / "g");
  // One that stops half-way likewise.
  int half = connect_raw(t / "g");
  unsigned char five[4] = {5, 0, 0, 0};
  ASSERT_EQ(::write(half, five, 4), 4);
  ASSERT_EQ(::write(half, "/w", 2), 2);
  // An empty body names no working folder.
  int empty = connect_raw(t / "g");
  unsigned char zero[4] = {0, 0, 0, 0};
  ASSERT_EQ(::write(empty, zero, 4), 4);

  EXPECT_EQ(hand_over(t / "g", {"/w", {"zelto", "--files"}}, quick()), std::nullopt);
  EXPECT_EQ(read_to_end(silent), "");
  EXPECT_EQ(read_to_end(half), "");
  EXPECT_EQ(read_to_end(empty), "");
  ::close(silent);
  ::close(half);
  ::close(empty);
  auto messages = got.copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].args, (std::vector<std::string>{"zelto", "--files"}));
}

// True when the instance has closed the connection within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(InstanceGuard, SilentConnectionsDelayNoRealLaunch) {
  TempDir t;
  auto guard = InstanceGuard::acquire(t / "g");
  ASSERT_TRUE(guard);
  Received got;
  InstanceTimings timings = quick();
  timings.read_within = 60000ms;  // the silent ones outlive the test
  timings.max_pending = 5;
  guard->serve(got.sink(), timings);

  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_raw(t / "g"));
  // One that sent only half its length is no different.
  const unsigned char half[2] = {9, 0};
  ASSERT_EQ(::write(silent[2], half, 2), 2);
  InstanceTimings launch = quick();
  launch.answer_within = 10000ms;
  EXPECT_EQ(hand_over(t / "g", {"/w", {"zelto", "--files"}}, launch), std::nullopt);
  // Handed over while they were all still waiting for their own time limit.
  for (int fd : silent) EXPECT_FALSE(closed_within(fd, 0ms));
  EXPECT_EQ(got.copy(), (std::vector<LaunchMessage>{{"/w", {"zelto", "--files"}}}));

  // Beyond the bound the oldest waiting one goes, and launches still arrive.
  for (int i = 0; i < 3; ++i) silent.push_back(connect_raw(t / "g"));
  EXPECT_TRUE(closed_within(silent[0], 10000ms));
  EXPECT_EQ(hand_over(t / "g", {"/w", {"zelto"}}, launch), std::nullopt);
  EXPECT_TRUE(closed_within(silent[1], 10000ms));
  EXPECT_EQ(got.copy().size(), 2u);
  for (int fd : silent) ::close(fd);
}

TEST(InstanceGuard, OnlyThisUsersLaunchesAreHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir t;
  auto guard = InstanceGuard::acquire(t / "g");
  ASSERT_TRUE(guard);
  Received got;
  guard->serve(got.sink(), quick());
  // Let another user reach the socket at all; the guard itself must refuse it.
  ::chmod(t.path().c_str(), 0755);
  ::chmod((t / "g").c_str(), 0755);
  ::chmod((t / "g" / "instance.sock").c_str(), 0777);
  // A launch written independently: length, working folder, arguments; exit 0
  // on the answer, 1 without one, 2 when it cannot even connect.
  const std::string client =
      "import socket,struct,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "try: s.connect(sys.argv[1])\n"
      "except OSError: sys.exit(2)\n"
      "s.settimeout(5)\n"
      "b=b'/w\\0zelto\\0--files';s.sendall(struct.pack('<I',len(b))+b)\n"
      "sys.exit(0 if s.recv(1)==b'\\x06' else 1)\n";
  const std::string sock = (t / "g" / "instance.sock").string();
  ChildResult stranger = run_child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "/usr/bin/python3", "-c", client, sock},
                                   20000ms);
  EXPECT_EQ(stranger.exit_code, 1) << stranger.err;
  EXPECT_TRUE(got.copy().empty());
  ChildResult own = run_child({"/usr/bin/python3", "-c", client, sock}, 20000ms);
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(got.copy(), (std::vector<LaunchMessage>{{"/w", {"zelto", "--files"}}}));
}

TEST(LaunchMessage, EncodesAndDecodes) {
  LaunchMessage m{"/w", {"a", "", "b c"}};
  std::string body = encode_launch(m);
  EXPECT_EQ(body, std::string("/w\0a\0\0b c", 9));
  EXPECT_EQ(decode_launch(body), m);
  EXPECT_EQ(decode_launch("/only"), (LaunchMessage{"/only", {}}));
  EXPECT_FALSE(decode_launch(std::string("\0a", 2)));
  EXPECT_FALSE(decode_launch(""));
}
