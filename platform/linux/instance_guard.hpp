#pragma once
// The single-instance guard. The first instance holds an exclusive lock on
// instance.lock in a private folder for its whole run and listens on the unix
// socket instance.sock beside it; a later launch finds the lock taken, hands
// its working folder and arguments over that socket and ends.
//
// The folder is $XDG_RUNTIME_DIR/app.kelvornad.desktop, else
// $XDG_CACHE_HOME/app.kelvornad.desktop (else ~/.cache/...): places of this
// user alone, so no other user can take one first or give it up later and
// make two launches of this user look in different places. Nothing of it is
// in /tmp. The folder is created with mode 0700; one that exists must be a
// real directory (not a link) owned by this user. One of this user's that is
// open to others is closed to 0700 first, then whatever another user put in
// it is removed. Any other folder there (a link, a file) is refused: the run
// and every later launch then go to the next place. A socket path longer than
// a socket address holds (a home of more than about 70 bytes) is named
// through the folder's descriptor, /proc/self/fd/N/instance.sock, by the
// instance and later launches alike; only without /proc is such a place
// refused. Only when no place is left does the run guard itself in a private
// folder made for it (mkdtemp in $TMPDIR, else /tmp), where later launches do
// not find it (they find a Zelto on the engine's port and say that they
// cannot reach it); that folder goes when the run ends, also when it ends by
// a panic (status 101). Both descriptors are close-on-exec, so no child
// process keeps the lock.
//
// Beside the socket the instance publishes its data folder (data-folder, its
// absolute path), written before it listens: a later launch that reached the
// socket reads the running instance's own.
//
// A message: a 4-byte little-endian length, then the working folder and each
// argument, separated by NUL bytes (arguments keep their bytes); at most
// 4 MiB. The instance takes messages only from a peer of its own user id
// (SO_PEERCRED), reads each connection on its own within its time limit (a
// silent one delays no other), hands each complete message on, and only then
// answers it with one byte; messages are handed on one at a time. A
// connection that closes before its message is dropped unheard.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/program/process.hpp"

namespace zelto::platform::linux_desktop {

inline constexpr std::string_view APP_ID = "app.kelvornad.desktop";
inline constexpr std::size_t LAUNCH_MESSAGE_MAX = 4 * 1024 * 1024;

struct InstanceTimings {
  // The later launch keeps trying to connect (the first instance may still be
  // starting) and waits for the answer this long each.
  std::chrono::milliseconds connect_for{10000};
  std::chrono::milliseconds answer_within{10000};
  std::chrono::milliseconds retry_every{50};
  // The instance reads each message within this time from its connection;
  // a real launch writes it at once.
  std::chrono::milliseconds read_within{3000};
  // Launches read at once; beyond this the oldest is dropped.
  std::size_t max_pending = 16;
};

struct LaunchMessage {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const LaunchMessage&) const = default;
};

// The message body (without the length).
std::string encode_launch(const LaunchMessage& message);
// None when the body holds no working folder.
std::optional<LaunchMessage> decode_launch(std::string_view body);

inline constexpr std::string_view DATA_FOLDER_FILE = "data-folder";

// The places of the instance folder, in the order they are tried:
// $XDG_RUNTIME_DIR/app.kelvornad.desktop when XDG_RUNTIME_DIR is absolute,
// then $XDG_CACHE_HOME/app.kelvornad.desktop when that is absolute, else
// $HOME/.cache/app.kelvornad.desktop when HOME is. Empty without any of them.
std::vector<std::filesystem::path> instance_places(const program::EnvLookup& env);
// Where a private folder is made: $TMPDIR when absolute, else /tmp.
std::filesystem::path private_folder_parent(const program::EnvLookup& env);

// Creates the folder or checks an existing one of this user, closing it to
// others and removing what they put in it; throws zelto::Error naming what is
// wrong with it.
void prepare_instance_dir(const std::filesystem::path& dir);

class InstanceGuard;

// The guard of this run, where it was taken.
struct AcquiredGuard {
  std::unique_ptr<InstanceGuard> guard;  // null: another instance holds `dir`
  std::filesystem::path dir;
  // Why the places before `dir` were refused (or that there was none), when
  // the guard is not in the first place.
  std::optional<std::string> refused;
  // False in a private folder, which no later launch finds.
  bool reachable = true;
};

// Takes the guard in the first of `places` that can be used (its parents
// made as needed), or, when none can, in a new private folder under
// `private_parent` (else /tmp when that cannot hold one). Throws zelto::Error
// when no folder can be used.
AcquiredGuard acquire_instance_guard(const std::vector<std::filesystem::path>& places,
                                     const std::filesystem::path& private_parent = "/tmp");

class InstanceGuard {
 public:
  // Prepares the folder and takes the lock. Null when another instance holds
  // it; throws zelto::Error when the folder or the lock cannot be used. A
  // guard that `owns_dir` removes the folder when it ends, and when the
  // program ends by a panic before that (program::set_panic_cleanup).
  static std::unique_ptr<InstanceGuard> acquire(const std::filesystem::path& dir, bool owns_dir = false);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Listens on instance.sock (a stale one is replaced) and hands each later
  // launch's message to `on_launch` on the guard's own thread, then answers it.
  // Throws zelto::Error when the socket cannot be made.
  void serve(std::function<void(LaunchMessage)> on_launch, InstanceTimings timings = {});

  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit InstanceGuard(std::filesystem::path dir, int lock_fd, bool owns_dir)
      : dir_(std::move(dir)), owns_dir_(owns_dir), lock_fd_(lock_fd) {}
  void listen_loop(std::function<void(LaunchMessage)> on_launch, InstanceTimings timings);

  std::filesystem::path dir_;
  bool owns_dir_ = false;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

// Writes `data` (made absolute) as the instance's DATA_FOLDER_FILE in `dir`,
// mode 0600, in one rename. Call before serve(). Throws zelto::Error, after
// removing what an earlier instance left there.
void publish_data_folder(const std::filesystem::path& dir, const std::filesystem::path& data);
// What the instance in `dir` published; none when nothing readable is there
// (a regular file, not a link). Meaningful once the instance was reached: it
// publishes before it listens.
std::optional<std::filesystem::path> published_data_folder(const std::filesystem::path& dir);

// A later launch's connection to the running instance. Dropped without
// handing over, it sends nothing: the instance hears nothing of it.
class InstanceLink {
 public:
  // Connects to the instance in `dir`, trying for timings.connect_for (the
  // instance may still be starting). Null, with `error` set, when it cannot.
  static std::unique_ptr<InstanceLink> reach(const std::filesystem::path& dir, InstanceTimings timings,
                                             std::string& error);
  ~InstanceLink();
  InstanceLink(const InstanceLink&) = delete;
  InstanceLink& operator=(const InstanceLink&) = delete;

  // Hands the message over and waits for the answer. An error text when
  // that did not happen. Once per link.
  std::optional<std::string> hand_over(const LaunchMessage& message);

 private:
  InstanceLink(int fd, InstanceTimings timings) : fd_(fd), timings_(timings) {}
  int fd_ = -1;
  InstanceTimings timings_;
};

// reach() and hand_over() in one.
std::optional<std::string> hand_over(const std::filesystem::path& dir, const LaunchMessage& message,
                                     InstanceTimings timings = {});

}  // namespace zelto::platform::linux_desktop
