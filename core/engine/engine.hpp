#pragma once
// The engine's shared state and the small operations on it.
//
// Every task of the engine and every shell service that talks to it holds a
// std::shared_ptr<Engine>. Each table has its own mutex (rt::Guarded), taken for
// one lookup or update: never across co_await, never two at once; events are
// emitted after the lock is released.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/config/config.hpp"
#include "core/crypto/p256.hpp"
#include "core/engine/event.hpp"
#include "core/files/pcfs_host.hpp"
#include "core/net/interfaces.hpp"
#include "core/protocol/frame.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/event_queue.hpp"
#include "core/rt/guarded.hpp"
#include "core/rt/job_count.hpp"
#include "core/rt/oneshot.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/session_queue.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/timings.hpp"

namespace zelto {

namespace net = boost::asio;
using tcp = net::ip::tcp;

using SessionSender = rt::SessionSender<proto::WireMessage>;
using SessionReceiver = rt::SessionReceiver<proto::WireMessage>;

// One live, authenticated connection of a peer.
struct Session {
  std::string name;      // the peer's alias when present and not empty, else its name
  std::string platform;  // "android" or "windows"
  tcp::endpoint addr;
  SessionSender sender;  // the only way to send on the session
  std::uint64_t id = 0;  // from Engine::next_id; a newer registration has another id
  bool app = false;      // the file-browsing companion app: no clips, no snippets
};

struct PairToken {
  std::array<std::uint8_t, 32> token{};
  rt::SteadyClock::time_point expiry;
};

struct ConnectedPeer {
  std::string id;
  std::string name;
  std::string addr;  // the remote IP address, no port
};

// What a waiting job can see of its transfer while it moves: whether the
// peer has answered the offer or pull, and how many bytes have moved since.
// Written by the engine, read by the job; any thread.
struct TransferActivity {
  std::atomic<bool> answered{false};
  std::atomic<std::uint64_t> moved{0};
};

// A file this PC offered and the peer has not answered yet.
struct OutgoingOffer {
  std::string peer;
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t session = 0;  // the session the offer went out on: it ends with that session
  std::shared_ptr<TransferActivity> activity;  // a job's offer; null otherwise
};

// The end of a transfer as a waiting job sees it.
struct TransferOutcome {
  bool ok = false;
  std::optional<std::string> path;  // a saved file's path, on success
  std::string error;                // the reason, on failure

  static TransferOutcome success(std::optional<std::string> p = std::nullopt) { return {true, std::move(p), {}}; }
  static TransferOutcome failure(std::string reason) { return {false, std::nullopt, std::move(reason)}; }
};

// A pull of a phone file waiting for the phone's first answer.
struct PullRecord {
  std::string peer;
  std::filesystem::path dest;
  std::string name;
  std::uint64_t session = 0;  // the session the request went out on: it ends with that session
  std::shared_ptr<TransferActivity> activity;
};

// The reply to a file-system request: header object and payload.
struct FsReply {
  json::Value header;
  proto::Bytes payload;
};

// A file-system request of this PC waiting for its reply.
struct FsWaiter {
  std::string peer;           // only this peer's reply counts
  std::uint64_t session = 0;  // the session the request went out on: it ends with that session
  rt::OneShotSender<FsReply> reply;
};

// The sending end of a peer's live session and that session's id.
struct SessionLink {
  SessionSender sender;
  std::uint64_t id = 0;
};

// The PC's ephemeral key pair and nonce for one pairing exchange.
struct PairingEphemeral {
  crypto::P256KeyPair keys;
  std::array<std::uint8_t, 32> nonce{};
};

// An accepted adb_wake, remembered so that a replay of it wakes nothing.
struct WakeKey {
  std::string id;
  std::uint64_t ts = 0;
  std::string mac;  // the base64 text as sent (the strict decoder allows one spelling)
  auto operator<=>(const WakeKey&) const = default;
};

// Writes all `n` bytes of a chunk of an incoming file to `fd`; returns 0 or the
// errno value of the failure. Runs on the outside pool, in the file's folder's
// share; each rt::heard() it calls is an answer of the disk.
using ChunkWrite = std::function<int(int fd, const std::uint8_t* data, std::size_t n)>;
// Flushes bytes [offset, offset + length) of an incoming file to its disk, or
// with `length` 0 everything else the file holds (its size, its blocks);
// returns 0 or the errno value of the failure. A flush goes range by range,
// the last one of the file then once with 0 (a whole-file flush also takes
// whatever was written meanwhile), and each call that returns is an answer
// of the disk.
// Runs on the outside pool, in the file's folder's share.
using FileSync = std::function<int(int fd, std::uint64_t offset, std::uint64_t length)>;
// Reads up to `n` bytes of a file being sent into `dst`; returns the count
// (0 at the end of the file) or minus the errno value of the failure. Runs on
// the outside pool, in the file's folder's share.
using ChunkRead = std::function<std::ptrdiff_t(int fd, std::uint8_t* dst, std::size_t n)>;
// Closes the descriptor of a file that was being sent (a close may wait on
// its folder: a FUSE or network mount flushes there).
using FileClose = std::function<void(int fd)>;

struct SessionStop;
class ReadAhead;

// Every session run that has not ended yet (replaced ones included), so that
// the engine's shutdown reaches them all. Any thread.
class LiveSessions {
 public:
  // False once the engine shuts down: the run must end at once.
  bool add(std::uint64_t run, std::shared_ptr<SessionStop> stop);
  void remove(std::uint64_t run);
  // Refuses later runs and returns the current ones.
  std::vector<std::shared_ptr<SessionStop>> close();
  // Waits until no run is left or `limit` has passed; true when none is left.
  bool wait_empty(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::shared_ptr<SessionStop>> runs_;
  bool closed_ = false;
};

// Pairing requests refused because too many were waiting (see handshakes.hpp),
// counted in few log lines.
struct PairingRefusals {
  std::uint64_t unreported = 0;  // refused since the last log line
  std::optional<std::chrono::steady_clock::time_point> last_line;
  bool line_scheduled = false;  // a line will report the refusals still unreported
};

// Failed key checks of one paired id: those from its last authenticated
// address since the first of the period, and those from elsewhere since the
// first of them.
struct KeyFailures {
  std::size_t count = 0;
  rt::SteadyClock::time_point first{};
  std::size_t elsewhere = 0;
  rt::SteadyClock::time_point first_elsewhere{};
};

// What a connection that has not authenticated waits for after its first
// frame, when that is more than an answer (see handshakes.hpp).
enum class Claim {
  none,
  hello,         // a hello naming a paired device, answered, waiting for its `auth`
  qr_pairing,    // a QR pairing, answered, waiting for the requester's proof
  code_pairing,  // a code pairing waiting for the user's answer
};

// One connection not authenticated yet (see handshakes.hpp).
struct Unauthenticated {
  // How far it got: the least advanced makes room first.
  enum class Stage { silent, first_frame, claim };
  std::string address;
  std::chrono::steady_clock::time_point accepted;
  Stage stage = Stage::silent;
  std::chrono::steady_clock::time_point since;  // when it reached its stage
  Claim claim = Claim::none;
  std::string id;     // the paired device a hello names
  bool home = false;       // a hello from the address its device last authenticated from
  bool sheltered = false;  // such a hello that took a shelter (see handshakes.hpp)
  rt::TaskHandle task;  // the connection's own task, cancelled when it makes room
  // The failures of those it made room for in their time: its address's, too,
  // if it ends without what it came for (see handshakes.hpp).
  std::uint32_t carried = 0;
};

// Connections from one address that ended without authenticating or without
// what they came for (see handshakes.hpp), halved every
// Timings::failure_half_life since `at`.
struct AddressFailures {
  double count = 0;
  std::chrono::steady_clock::time_point at;
};

// Connections not authenticated yet, by place number (the order they were
// accepted in) and by the address they came from; the recent failures of
// each address; and the connections closed because of the limits (see
// handshakes.hpp).
struct Handshakes {
  std::map<std::uint64_t, Unauthenticated> open;
  std::map<std::string, std::size_t> from;
  std::map<std::string, AddressFailures> failures;
  std::uint64_t next_number = 0;
  std::size_t peak = 0;  // most at once since none was open
  bool sweeping = false;  // a task closes silent ones that are over the shorter limit
  std::uint64_t unreported = 0;  // closed since the last log line
  std::optional<std::chrono::steady_clock::time_point> last_line;
  bool line_scheduled = false;
};

// Lines of connections that ended with an error before authenticating: the
// first few of a period are written whole, the rest counted (see handshakes.hpp).
struct UnauthenticatedEnds {
  std::optional<std::chrono::steady_clock::time_point> period_start;
  std::size_t written = 0;       // lines of their own in the period
  std::uint64_t unreported = 0;  // counted since the last counting line
  std::optional<std::chrono::steady_clock::time_point> last_line;
  bool line_scheduled = false;
};

struct EngineOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = 53317;  // 0 in tests: Engine::port is read back from the listener
  std::filesystem::path data_dir;
  rt::Timings timings;
  rt::Limits limits;
  rt::Clocks clocks;
  lan::InterfaceLister interfaces = lan::system_interfaces;
  files::DriveMap drives;
  // Lines that end a LAN connection and other diagnostics for the standard
  // error stream (tests capture them).
  std::function<void(const std::string&)> diagnostics;
  // False: no outbound dialer is started; tests run its passes with dial_pass.
  bool start_dialer = true;
  // Where a pairing takes its key pair and nonce; empty: fresh random ones.
  // Tests fix them to replay a known exchange.
  std::function<PairingEphemeral()> pairing_ephemeral;
  // How chunks of incoming files reach the disk; empty: write(2). Tests inject
  // write errors and slow disks here.
  ChunkWrite write_chunk;
  // How incoming files are flushed, while they are received and after the
  // last chunk; empty: sync_file_range(2) for a range, fdatasync(2) for the
  // rest. Tests hold, slow down or fail flushes here.
  FileSync sync_file;
  // How files sent to a peer are read and closed; empty: read(2), close(2).
  // Tests hold, slow and fail reads and hold closes here.
  ChunkRead read_chunk;
  FileClose close_sent_file;
  // Hands freed memory back to the system once a burst of unauthenticated
  // connections is over; empty: malloc_trim(3). Runs on the blocking pool.
  std::function<void()> trim_memory;
  // Where work on the user's folders waits (the outside pool's places) for
  // the engine's own file host: the system's mounts unless tests name others.
  files::FolderPlaces places;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(rt::Runtime& runtime, EngineOptions options, Config config);

  rt::Runtime& runtime;
  const EngineOptions options;

  rt::EventQueue<Event> events;
  rt::Guarded<Config> config;
  rt::Guarded<std::map<std::string, Session>> sessions;
  rt::Guarded<std::vector<PairToken>> pair_tokens;
  rt::Guarded<std::map<std::uint64_t, rt::OneShotSender<bool>>> pair_waiters;
  rt::Guarded<PairingRefusals> pairing_refusals;
  rt::Guarded<Handshakes> handshakes;
  rt::Guarded<UnauthenticatedEnds> unauthenticated_ends;
  rt::Guarded<std::map<std::string, OutgoingOffer>> outgoing_offers;
  rt::Guarded<std::set<std::string>> key_mismatch;
  // Failed key checks of paired ids not (yet) shown as a mismatch.
  rt::Guarded<std::map<std::string, KeyFailures>> key_failures;
  // The IP address each paired id last authenticated from in this run.
  rt::Guarded<std::map<std::string, std::string>> authenticated_from;
  rt::Guarded<std::set<std::string>> dialling;
  // Accepted wakes and the steady instant before which each still counts as a
  // replay (it is also kept while its time stamp can be fresh; see wake.hpp).
  rt::Guarded<std::map<WakeKey, rt::SteadyClock::time_point>> recent_wakes;
  rt::Guarded<std::map<std::string, FsWaiter>> fs_waiters;  // by rid
  rt::Guarded<std::map<std::string, PullRecord>> pending_pulls;
  rt::Guarded<std::map<std::string, rt::OneShotSender<TransferOutcome>>> transfer_waiters;
  rt::Guarded<std::set<std::string>> started_transfers;
  rt::Guarded<std::set<std::string>> cancelled_transfers;
  // The read-ahead of each stream this PC sends, by transfer id, so that a
  // cancel ends a stream's wait for a read at once.
  rt::Guarded<std::multimap<std::string, std::weak_ptr<ReadAhead>>> sending_streams;
  rt::Guarded<std::set<std::pair<std::string, std::string>>> active_pulls;  // (peer, rid)
  rt::Guarded<std::shared_ptr<const files::PcfsHost>> pcfs_host;
  LiveSessions live_runs;
  std::atomic<std::uint64_t> next_id{1};
  // P-256 key agreements made for pairings since the start.
  std::atomic<std::uint64_t> key_agreements{0};
  std::uint16_t port = 0;

  // A line on the diagnostics stream (standard error unless a test captures it).
  void diag(const std::string& line) const;
  net::any_io_executor executor() { return runtime.executor(); }
  // The place of the outside world a user's file lies on: by the places of the
  // file host's disk (the known folders and the mounts; options.places until
  // the program sets its own host).
  rt::Place folder_place(const std::string& native);
  // Lets go of what a job made or met in a user's folder and nobody takes (a
  // created file, a descriptor): `what` is destroyed on the place of
  // `native` (its destructor closes and removes), also once the outside pool
  // is closed, never on the engine thread; counted in `removals` until done.
  template <class T>
  void let_go(const std::string& native, T what) {
    auto held = std::make_shared<T>(std::move(what));
    std::shared_ptr<void> counted = removals->hold();
    runtime.outside().let_go(folder_place(native).key, [held, counted]() mutable {
      held.reset();
      counted.reset();
    });
  }
  // The removals of files that transfers cut off, which a quit waits for.
  const std::shared_ptr<rt::JobCount> removals = std::make_shared<rt::JobCount>();
};

// ---------------------------------------------------------------- operations

std::string get_device_id(Engine& e);
std::string get_device_name(Engine& e);
std::vector<Peer> list_peers(Engine& e);
// A copy of the paired peer with this id, taken under the config lock.
std::optional<Peer> find_peer_copy(Engine& e, const std::string& peer_id);
std::vector<ConnectedPeer> connected_peers(Engine& e);
std::optional<SessionSender> session_sender(Engine& e, const std::string& peer_id);
// Queues a message with this header and no payload, waiting for room; false
// when the session's queue is closed (the message is then dropped).
net::awaitable<bool> send_header(SessionSender& sender, json::Value header);
std::optional<SessionLink> session_link(Engine& e, const std::string& peer_id);
// True while the session `session_id` is the peer's registered one.
bool session_is_current(Engine& e, const std::string& peer_id, std::uint64_t session_id);
// Queues `m` on the linked session, waiting for room. False when its queue is
// closed, or when the session has stopped being the peer's registered one
// since the lookup (its requests have ended or are about to): a request
// registered under that session is then not sent.
net::awaitable<bool> send_on_session(std::shared_ptr<Engine> engine, std::string peer_id, SessionLink session,
                                     proto::WireMessage m);
Settings get_settings(Engine& e);
bool remote_browse_allowed(Engine& e);
void set_pcfs_host(Engine& e, std::shared_ptr<const files::PcfsHost> host);
std::shared_ptr<const files::PcfsHost> current_pcfs_host(Engine& e);

void answer_pair_request(Engine& e, std::uint64_t req, bool accept);
// Returns the token as URL-safe base64 without padding (43 characters).
std::string issue_pair_token(Engine& e, std::uint64_t lifetime_seconds);
std::string pairing_uri(Engine& e);
std::vector<std::string> local_ipv4s(Engine& e);

// The peer's session leaves the table and what waits on it ends at once.
// Throws the save error of the configuration (the peer is removed in memory then).
void unpair_peer(Engine& e, const std::string& peer_id);

// The auth of paired device `id`, sent from `address`, could not be opened.
// Ignored while the id has a live session. Marks it in key_mismatch, with a
// KeyMismatch event the first time, once the failures of the id from its last
// authenticated address reach Limits::key_mismatch_failures within
// key_mismatch_period, or those from elsewhere reach that many over at least
// key_mismatch_span: anyone who knows the id can send frames that do not open.
void note_key_failure(Engine& e, const std::string& id, const std::string& name, const std::string& address);
// The IP address the paired device `id` last authenticated or paired from,
// when known: in this run, else the one its record keeps (without the port a
// record may name beside it).
std::optional<std::string> last_authenticated_address(Engine& e, const std::string& id);
// Device `id` proved its key from `address`, on a connection it made, one this
// PC dialled or the pairing that gave it: its mismatch and failed key checks
// go, and `address` is its last one.
void note_authenticated(Engine& e, const std::string& id, const std::string& address);
// The device proved its key or paired anew: its mismatch and failures go.
void clear_key_mismatch(Engine& e, const std::string& id);

void emit_event(Engine& e, Event event);
void finish_transfer(Engine& e, const std::string& transfer_id, TransferOutcome outcome);
void remember_started(Engine& e, const std::string& transfer_id);

// The IP address of an endpoint as text: dotted IPv4 or IPv6 without brackets.
std::string ip_text(const tcp::endpoint& ep);
// "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const tcp::endpoint& ep);

// The text of a socket error as the logs show it ("Connection refused (os error 111)").
std::string system_error_text(const boost::system::error_code& ec);

}  // namespace zelto
