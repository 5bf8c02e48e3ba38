/*
 * Keeps one running instance per user and lets later launches hand their arguments to it.
 * acquire_instance_guard tries each place from instance_places, makes it a 0700 folder of this
 * user, and takes an exclusive flock on instance.lock there; a launch that finds the lock taken
 * gets a null guard and reaches the holder through InstanceLink instead. The holder calls serve,
 * which binds instance.sock and runs listen_loop on its own thread until the destructor signals
 * the eventfd. A launch sends a 4-byte little-endian length followed by the encode_launch body,
 * then waits for one ACK byte. When no place works, a private mkdtemp folder is used, marked
 * unreachable, and removed along with the guard.
 */
#include "platform/linux/instance_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "core/json/atomic_file.hpp"
#include "core/program/panic_log.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "core/util/read_all.hpp"

namespace zelto::platform::linux_desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each argument is preceded by a NUL and nothing ends the body, so cwd "/h" with args {"x", ""}
// becomes "/h\0x\0", and the trailing NUL carries the empty last argument.
std::string encode_launch(const LaunchMessage& message) {
  std::string body = message.cwd;
  for (const std::string& arg : message.args) {
    body += '\0';
    body += arg;
  }
  return body;
}

// Splits on NUL; the first part is the cwd and must not be empty. "/h\0x\0" gives cwd "/h" and
// args {"x", ""}, "/h" gives no args, and an empty body or one that starts with NUL gives nullopt.
std::optional<LaunchMessage> decode_launch(std::string_view body) {
  LaunchMessage out;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t end = body.find('\0', start);
    std::string_view part = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first) {
      if (part.empty()) return std::nullopt;
      out.cwd = std::string(part);
      first = false;
    } else {
      out.args.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

namespace {

// Unset, empty and relative values all count as absent.
std::optional<fs::path> absolute_variable(const program::EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

}  // namespace

// The runtime folder comes first, then the cache home, or HOME/.cache when XDG_CACHE_HOME is not
// usable, so there are at most two places and none if no variable is absolute.
std::vector<fs::path> instance_places(const program::EnvLookup& env) {
  std::vector<fs::path> places;
  if (auto runtime = absolute_variable(env, "XDG_RUNTIME_DIR")) places.push_back(*runtime / std::string(APP_ID));
  if (auto cache = absolute_variable(env, "XDG_CACHE_HOME"))
    places.push_back(*cache / std::string(APP_ID));
  else if (auto home = absolute_variable(env, "HOME"))
    places.push_back(*home / ".cache" / std::string(APP_ID));
  return places;
}

fs::path private_folder_parent(const program::EnvLookup& env) {
  return absolute_variable(env, "TMPDIR").value_or(fs::path("/tmp"));
}

namespace {

// Never returns; the message ends with the text for err.
[[noreturn]] void fail(const std::string& what, int err) { throw Error(what + ": " + os_error_text(err)); }

// Owns one descriptor and closes it on destruction unless release has handed it on.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Whether the socket's path fits a socket address, with its NUL.
bool socket_path_fits(const fs::path& dir) {
  // The strict less-than leaves room for the NUL that socket_address copies with the path.
  return (dir / "instance.sock").native().size() < sizeof(sockaddr_un::sun_path);
}

// A longer one is reached through the folder's descriptor instead:
// /proc/self/fd/N/instance.sock names the same socket in a few bytes, for the
// instance and for every later launch alike, whatever the home's length.
bool socket_reachable(const fs::path& dir) { return socket_path_fits(dir) || ::access("/proc/self/fd", X_OK) == 0; }

// The socket's address in `dir`; `through` holds the folder's descriptor
// while the address is in use when it names the socket through it.
sockaddr_un socket_address(const fs::path& dir, Fd& through) {
  std::string path = (dir / "instance.sock").native();
  if (!socket_path_fits(dir)) {
    // O_PATH is enough to name the folder; the descriptor must stay open in `through` for as long
    // as the /proc path is used, because that path is only valid while it is open.
    through.fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (through.fd < 0) fail("cannot open " + dir.string(), errno);
    path = "/proc/self/fd/" + std::to_string(through.fd) + "/instance.sock";
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy includes the terminating NUL; the /proc form is short enough to fit whatever the
  // folder's length.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Clamped at zero, so once the deadline has passed poll returns at once and the callers give up.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads exactly n bytes before the deadline; false on end, error or time-out.
bool read_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  // Loops until n bytes are in; EINTR and EAGAIN retry, and a recv of zero (the peer closed) or a
  // poll time-out returns false.
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_exact(int fd, const char* data, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE for the whole
    // process.
    ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The single byte the instance writes back once on_launch has returned; hand_over takes anything
// else as no answer.
constexpr char ACK = 0x06;

}  // namespace

namespace {

// Removes what another user put in a folder of this user (while it was open
// to them); throws when something of theirs cannot be removed.
void remove_foreign_entries(int dir_fd, const fs::path& dir) {
  // A separate descriptor, because fdopendir takes ownership of it and closedir closes it, while
  // dir_fd stays the caller's; release follows only once fdopendir has succeeded, so nothing is
  // closed twice.
  Fd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.fd < 0) fail("cannot read " + dir.string(), errno);
  DIR* d = ::fdopendir(listing.fd);
  if (!d) fail("cannot read " + dir.string(), errno);
  listing.release();
  // Names are collected first and removed after the listing is closed, so the folder is not
  // changed while readdir walks it.
  std::vector<std::pair<std::string, bool>> foreign;  // name, is a folder
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW checks the owner of a link itself, not of its target; entries that
    // fstatat cannot read are skipped.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid())
      foreign.emplace_back(name, S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  for (const auto& [name, folder] : foreign) {
    // ENOENT means the entry is already gone and is not an error.
    if (::unlinkat(dir_fd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      throw Error(dir.string() + " holds " + name + " of another user, which cannot be removed: " + os_error_text(errno));
  }
}

}  // namespace

void prepare_instance_dir(const fs::path& dir) {
  // An existing folder is accepted here and checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create " + dir.string(), errno);
  // Checked and fixed through one descriptor that cannot be a link.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) throw Error(dir.string() + " is not a directory of this user");
    fail("cannot open " + dir.string(), errno);
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) fail("cannot read " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw Error(dir.string() + " is not a directory of this user");
  // This user's folder open to others (an older version, a chmod) is closed
  // first, so nothing more can come in; what others put in it then goes.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.fd, 0700) != 0) fail("cannot close " + dir.string(), errno);
  remove_foreign_entries(fd.fd, dir);
}

// Reasons for refusing places pile up joined by "; ". The first place that can be prepared wins
// even if its guard is null because another instance holds the lock; only when every place fails
// is a private, unreachable folder made.
AcquiredGuard acquire_instance_guard(const std::vector<fs::path>& places, const fs::path& private_parent) {
  AcquiredGuard out;
  auto refuse = [&out](const std::string& why) { out.refused = out.refused ? *out.refused + "; " + why : why; };
  if (places.empty())
    refuse("no place for it: neither XDG_RUNTIME_DIR nor XDG_CACHE_HOME nor HOME is an absolute path");
  for (const fs::path& place : places) {
    // Refused before anything is made there: every launch refuses it alike.
    if (!socket_reachable(place)) {
      refuse((place / "instance.sock").string() + " is longer than a socket address holds (" +
             std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes) and /proc/self/fd is not there");
      continue;
    }
    try {
      std::error_code ignored;  // the home's cache folder may not be there yet
      // Errors are ignored here because prepare_instance_dir reports any folder it still cannot
      // use.
      fs::create_directories(place.parent_path(), ignored);
      prepare_instance_dir(place);
    } catch (const Error& e) {
      refuse(e.what());
      continue;
    }
    out.dir = place;
    out.guard = InstanceGuard::acquire(place);
    return out;
  }
  out.reachable = false;
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700; the uid in the name keeps
  // users apart, e.g. uid 1000 gives APP_ID-1000-XXXXXX.
  const std::string name = std::string(APP_ID) + "-" + std::to_string(::geteuid()) + "-XXXXXX";
  int err = 0;
  std::vector<fs::path> parents = {private_parent};
  // /tmp is a second try unless it was already the first; err keeps only the last failure.
  if (private_parent != "/tmp") parents.emplace_back("/tmp");
  for (const fs::path& parent : parents) {
    std::string templ = (parent / name).string();
    if (::mkdtemp(templ.data()) != nullptr) {
      out.dir = templ;
      break;
    }
    err = errno;
  }
  if (out.dir.empty()) fail("cannot create a private folder in " + private_parent.string(), err);
  try {
    // The folder made here is removed again if the guard cannot be taken, and the error is passed
    // on.
    out.guard = InstanceGuard::acquire(out.dir, true);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(out.dir, ignored);
    throw;
  }
  return out;
}

// LOCK_NB makes a held lock return nullptr at once instead of waiting; the flock lasts as long as
// the descriptor stays open in the guard.
std::unique_ptr<InstanceGuard> InstanceGuard::acquire(const fs::path& dir, bool owns_dir) {
  prepare_instance_dir(dir);
  fs::path lock_path = dir / "instance.lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.fd < 0) fail("cannot open " + lock_path.string(), errno);
  while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return nullptr;
    fail("cannot lock " + lock_path.string(), errno);
  }
  if (owns_dir) {
    // A run that ends by a panic (a start that fails: status 101) leaves no folder behind either.
    program::set_panic_cleanup([dir] {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    });
  }
  return std::unique_ptr<InstanceGuard>(new InstanceGuard(dir, lock.release(), owns_dir));
}

// Order matters: the eventfd write wakes listen_loop, the join makes sure the thread no longer
// uses listen_fd_ before it is closed, and closing lock_fd_ releases the flock before an owned
// folder is removed.
InstanceGuard::~InstanceGuard() {
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (owns_dir_) {
    program::set_panic_cleanup({});
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

void InstanceGuard::serve(std::function<void(LaunchMessage)> on_launch, InstanceTimings timings) {
  const std::string shown = (dir_ / "instance.sock").string();
  Fd through;
  sockaddr_un addr = socket_address(dir_, through);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) fail("cannot make the instance socket", errno);
  // Holding the lock, any socket file here is a dead instance's.
  ::unlink(addr.sun_path);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot bind " + shown, errno);
  if (::listen(fd.fd, 16) != 0) fail("cannot listen on " + shown, errno);
  // A nonzero count on this descriptor is what tells listen_loop to return.
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.fd < 0) fail("cannot make an event descriptor", errno);
  // The descriptors are stored only after every step has succeeded; on an earlier failure the Fd
  // objects close them.
  listen_fd_ = fd.release();
  stop_fd_ = stop.release();
  // The thread uses this, which stays valid because the destructor joins it before any member
  // goes.
  thread_ = std::thread([this, on_launch = std::move(on_launch), timings] {
    program::run_thread_body("instance guard", [&] { listen_loop(on_launch, timings); });
  });
}

namespace {

// A launch being read: its own deadline, what has come so far.
struct Incoming {
  // Owns the accepted connection, so dropping an Incoming from the list closes it.
  Fd conn;
  Clock::time_point deadline;
  unsigned char head[4] = {};
  std::size_t head_got = 0;
  std::size_t size = 0;
  std::string body;

  explicit Incoming(int fd, Clock::time_point d) : conn(fd), deadline(d) {}
  // Reads what is there. Done: the whole message is in; gone: closed, broken
  // or over the bound.
  enum class Step { more, done, gone };
  // Never blocks: it returns more when no bytes are waiting, and is called again on the next
  // readiness. The head is little-endian, so bytes 0x10 0x00 0x00 0x00 give size 16.
  Step read_some() {
    for (;;) {
      if (head_got < 4) {
        ssize_t got = ::recv(conn.fd, head + head_got, 4 - head_got, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::more;
        if (got <= 0) return Step::gone;
        head_got += static_cast<std::size_t>(got);
        if (head_got < 4) continue;
        size = std::size_t{head[0]} | std::size_t{head[1]} << 8 | std::size_t{head[2]} << 16 |
               std::size_t{head[3]} << 24;
        // A size over the bound drops the connection before any body is read.
        if (size > LAUNCH_MESSAGE_MAX) return Step::gone;
        // Grown as the bytes arrive: a length alone reserves nothing.
        if (size == 0) return Step::done;
        continue;
      }
      if (body.size() == size) return Step::done;
      char buf[64 * 1024];
      // At most 64 KiB per recv, and never past the announced size, so bytes after the body are
      // left unread.
      const std::size_t want = std::min(sizeof buf, size - body.size());
      ssize_t got = ::recv(conn.fd, buf, want, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::more;
      if (got <= 0) return Step::gone;
      body.append(buf, static_cast<std::size_t>(got));
    }
  }
};

}  // namespace

void InstanceGuard::listen_loop(std::function<void(LaunchMessage)> on_launch, InstanceTimings timings) {
  // Each launch is read on its own, beside the others: one that stays silent
  // delays nobody and is dropped at its own deadline. Beyond the bound the
  // oldest goes first.
  std::list<Incoming> pending;
  for (;;) {
    const auto now = Clock::now();
    // Launches past their deadline are dropped here, which closes their connections without an
    // answer.
    pending.remove_if([&](const Incoming& in) { return in.deadline <= now; });
    std::vector<pollfd> p;
    p.reserve(pending.size() + 2);
    p.push_back({stop_fd_, POLLIN, 0});
    p.push_back({listen_fd_, POLLIN, 0});
    Clock::time_point wake = Clock::time_point::max();
    for (const Incoming& in : pending) {
      p.push_back({in.conn.fd, POLLIN, 0});
      wake = std::min(wake, in.deadline);
    }
    // At least 1 ms, because duration_cast truncates: with 0.4 ms left remaining_ms gives 0, and a
    // zero timeout would spin until the deadline passes.
    const int wait = wake == Clock::time_point::max() ? -1 : std::max(1, remaining_ms(wake));
    int r = ::poll(p.data(), p.size(), wait);
    if (r < 0 && errno == EINTR) continue;
    // A stop request or a poll failure ends the thread; connections still pending are closed as
    // the list is destroyed.
    if (r < 0 || (p[0].revents & POLLIN)) return;

    // Launches already under way first, in the order they came.
    std::vector<LaunchMessage> ready;
    std::vector<int> answer;
    // The pollfd entries from index 2 follow the list's order, which is unchanged since they were
    // built.
    std::size_t i = 2;
    for (Incoming& in : pending) {
      if (!p[i++].revents) continue;
      Incoming::Step step = in.read_some();
      if (step == Incoming::Step::more) continue;
      if (step == Incoming::Step::done) {
        // A body that does not decode is dropped with no ACK, so its sender reports that the
        // instance did not answer.
        if (std::optional<LaunchMessage> message = decode_launch(in.body)) {
          ready.push_back(std::move(*message));
          answer.push_back(in.conn.release());
        }
      }
      // Every finished or failed entry is marked and removed after the loop, so the loop's
      // iterators stay valid.
      in.deadline = Clock::time_point::min();  // dropped below
    }
    pending.remove_if([](const Incoming& in) { return in.deadline == Clock::time_point::min(); });
    // on_launch runs on this thread, and the ACK is written only after it returns, bounded by
    // read_within; the Fd then closes the connection.
    for (std::size_t k = 0; k < ready.size(); ++k) {
      Fd conn(answer[k]);
      on_launch(std::move(ready[k]));
      write_exact(conn.fd, &ACK, 1, Clock::now() + timings.read_within);
    }

    if (!(p[1].revents & POLLIN)) continue;
    // Accepts at most one new connection per pass; others stay queued for the next poll.
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) {
      // Out of descriptors: the connection stays queued; do not spin on it.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only this user's own launches may ask anything of the instance.
    if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) continue;
    // At the bound the oldest pending launch is closed, unanswered, to make room.
    if (pending.size() >= timings.max_pending) pending.pop_front();
    pending.emplace_back(conn.release(), Clock::now() + timings.read_within);
  }
}

// The data folder is made absolute so a later launch with another cwd reads the same path; the
// file is written atomically with mode 0600.
void publish_data_folder(const fs::path& dir, const fs::path& data) {
  const fs::path file = dir / std::string(DATA_FOLDER_FILE);
  std::error_code ec;
  const fs::path absolute = fs::absolute(data, ec);
  try {
    if (ec) throw Error("cannot make " + data.string() + " absolute: " + os_error_text(ec));
    json::write_file_atomic(file, absolute.native(), 0600);
  } catch (const std::exception& e) {
    // A later launch must not read a dead instance's folder as this one's.
    ::unlink(file.c_str());
    throw Error("cannot publish the data folder in " + file.string() + ": " + e.what());
  }
}

// Any read error, a missing file or an empty one gives nullopt; the 64 KiB limit is passed to
// read_regular_file.
std::optional<fs::path> published_data_folder(const fs::path& dir) {
  try {
    std::optional<std::string> text = read_regular_file(dir / std::string(DATA_FOLDER_FILE), 64 * 1024);
    if (!text || text->empty()) return std::nullopt;
    return fs::path(*text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Each attempt uses a new socket. ENOENT, ECONNREFUSED and EINTR are retried every retry_every
// until connect_for has passed; any other error returns at once with `error` set.
std::unique_ptr<InstanceLink> InstanceLink::reach(const fs::path& dir, InstanceTimings timings, std::string& error) {
  const std::string shown = (dir / "instance.sock").string();
  Fd through;
  sockaddr_un addr{};
  try {
    addr = socket_address(dir, through);
  } catch (const Error& e) {
    error = e.what();
    return nullptr;
  }
  const auto connect_deadline = Clock::now() + timings.connect_for;
  for (;;) {
    Fd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (attempt.fd < 0) {
      error = "socket: " + os_error_text(errno);
      return nullptr;
    }
    if (::connect(attempt.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return std::unique_ptr<InstanceLink>(new InstanceLink(attempt.release(), timings));
    int err = errno;
    // The running instance may not listen yet.
    if ((err != ENOENT && err != ECONNREFUSED && err != EINTR) || Clock::now() >= connect_deadline) {
      error = "connect to " + shown + ": " + os_error_text(err);
      return nullptr;
    }
    std::this_thread::sleep_for(timings.retry_every);
  }
}

InstanceLink::~InstanceLink() {
  if (fd_ >= 0) ::close(fd_);
}

// One deadline covers both writing the frame and reading the ACK. A 300-byte body gets the head
// 0x2C 0x01 0x00 0x00.
std::optional<std::string> InstanceLink::hand_over(const LaunchMessage& message) {
  const std::string body = encode_launch(message);
  if (body.size() > LAUNCH_MESSAGE_MAX) return "the arguments are larger than 4 MiB";
  const auto deadline = Clock::now() + timings_.answer_within;
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
  frame += body;
  if (!write_exact(fd_, frame.data(), frame.size(), deadline)) return "the running instance did not take the arguments";
  char ack = 0;
  if (!read_exact(fd_, &ack, 1, deadline) || ack != ACK) return "the running instance did not answer";
  return std::nullopt;
}

std::optional<std::string> hand_over(const fs::path& dir, const LaunchMessage& message, InstanceTimings timings) {
  // The size is checked before connecting, so arguments that are too large never make a connection
  // to the instance.
  if (encode_launch(message).size() > LAUNCH_MESSAGE_MAX) return "the arguments are larger than 4 MiB";
  std::string error;
  std::unique_ptr<InstanceLink> link = InstanceLink::reach(dir, timings, error);
  if (!link) return error;
  return link->hand_over(message);
}

}  // namespace zelto::platform::linux_desktop
