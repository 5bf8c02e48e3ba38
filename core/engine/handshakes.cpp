#include "core/engine/handshakes.hpp"

#include <tuple>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/engine/refusal_lines.hpp"

namespace zelto {

namespace {

using Clock = std::chrono::steady_clock;
using Stage = Unauthenticated::Stage;
using Entry = std::map<std::uint64_t, Unauthenticated>::iterator;
using Closing = std::vector<rt::TaskHandle>;

void log_closed(Engine& e, std::uint64_t count) {
  e.diag("[engine] closed " + std::to_string(count) + " connection" + (count == 1 ? "" : "s") +
         ": too many not yet authenticated");
}

void log_unreported_ends(Engine& e, std::uint64_t count) {
  e.diag("[engine] " + std::to_string(count) + " more connection" + (count == 1 ? "" : "s") +
         " ended before authenticating, not logged one by one");
}

void note_closed(const std::shared_ptr<Engine>& engine) {
  refusal_lines::count(engine, &Engine::handshakes, engine->options.limits.handshake_close_log_period, log_closed,
                       "handshake close report");
}

void trim(const std::function<void()>& custom) {
  if (custom) {
    custom();
    return;
  }
#if defined(__GLIBC__)
  // The frame buffers of many slow connections are below the mmap
  // threshold: free()d, they stay in the heap until trimmed.
  ::malloc_trim(0);
#endif
}

// Takes the entry out of the table and its address's count.
void forget(Handshakes& h, Entry it) {
  auto at = h.from.find(it->second.address);
  if (at != h.from.end() && --at->second == 0) h.from.erase(at);
  h.open.erase(it);
}

// The place is gone without the connection's own release: its task is
// cancelled once the table's lock is let go, and closes its socket itself.
void make_room(Handshakes& h, Entry it, Closing& closing) {
  closing.push_back(it->second.task);
  forget(h, it);
}

// True when a burst is over: none is left and many were open at once.
bool burst_over(Handshakes& h, std::size_t burst) { return h.open.empty() && std::exchange(h.peak, 0) >= burst; }

// How readily a connection makes room, by what it has had time for.
enum class Standing {
  in_progress,  // past its first frame within auth_grace: never
  young,        // silent within first_frame_grace: only when nothing else can
  due,          // has had its time
};

Standing standing(const Unauthenticated& u, const rt::Timings& t, Clock::time_point now) {
  if (u.stage == Stage::silent) return u.accepted + t.first_frame_grace > now ? Standing::young : Standing::due;
  return u.since + t.auth_grace > now ? Standing::in_progress : Standing::due;
}

// The connection that makes room for a newcomer (among those of `address`
// when given): one that has had its time, from the address holding the most;
// there the least advanced stage, then the one accepted first. Without such
// a one, a young one, by the same order; none when all are in progress.
std::optional<Entry> choose_leaver(Handshakes& h, const rt::Timings& t, const std::string* address) {
  const auto now = Clock::now();
  std::optional<Entry> best;
  std::tuple<int, std::size_t, int> best_rank{};
  for (Entry it = h.open.begin(); it != h.open.end(); ++it) {
    if (address && it->second.address != *address) continue;
    const Standing s = standing(it->second, t, now);
    if (s == Standing::in_progress) continue;
    // Larger is more ready to leave; ties keep the earlier (older) one.
    const std::size_t held = h.from.at(it->second.address);
    const auto rank = s == Standing::due ? std::make_tuple(1, held, -static_cast<int>(it->second.stage))
                                         : std::make_tuple(0, held, 0);
    if (!best || rank > best_rank) {
      best = it;
      best_rank = rank;
    }
  }
  return best;
}

// Among the held hellos naming `id` (all places of the id taken), the one
// that makes room for a newer hello from `address`: one that has had its
// auth_grace, one from elsewhere before one from the last authenticated
// address, the oldest first; or, for a hello from that address, the oldest
// from elsewhere. None: the newer hello goes.
std::optional<Entry> choose_hello_leaver(Handshakes& h, const rt::Timings& t, std::uint64_t newer, const std::string& id,
                                         const std::string& address, const std::optional<std::string>& last) {
  const auto now = Clock::now();
  const bool newer_is_home = last && address == *last;
  std::optional<Entry> best;
  int best_rank = 0;
  for (Entry it = h.open.begin(); it != h.open.end(); ++it) {
    const Unauthenticated& u = it->second;
    if (it->first == newer || u.stage != Stage::paired_hello || u.id != id) continue;
    const bool home = last && u.address == *last;
    const bool due = standing(u, t, now) == Standing::due;
    const int rank = due ? (home ? 2 : 3) : (newer_is_home && !home ? 1 : 0);
    if (rank > best_rank) {
      best = it;
      best_rank = rank;
    }
  }
  return best;
}

std::size_t hellos_of(const Handshakes& h, const std::string& id) {
  std::size_t n = 0;
  for (const auto& [number, u] : h.open) n += u.stage == Stage::paired_hello && u.id == id;
  return n;
}

void close_all(const std::shared_ptr<Engine>& engine, Closing& closing) {
  for (rt::TaskHandle& task : closing) {
    task.abort();  // its pending wait ends with operation_aborted, silently
    note_closed(engine);
  }
}

void hand_back_memory(Engine& e) {
  net::post(e.runtime.pool_executor(), [custom = e.options.trim_memory] { trim(custom); });
}

// While the table is under pressure, closes connections without a complete
// first frame once they are over the shorter limit, oldest first, until the
// pressure is off or none is over it; then sleeps until the next one will be.
net::awaitable<void> sweep_under_pressure(std::shared_ptr<Engine> engine) {
  Engine& e = *engine;
  const rt::Limits& limits = e.options.limits;
  const auto limit = e.options.timings.first_frame_under_pressure;
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    const auto now = Clock::now();
    Closing closing;
    std::optional<Clock::time_point> next;
    bool over = false;
    e.handshakes.with([&](Handshakes& h) {
      for (Entry it = h.open.begin(); it != h.open.end() && h.open.size() >= limits.handshake_pressure;) {
        Entry here = it++;
        if (here->second.stage != Stage::silent) continue;
        if (here->second.accepted + limit > now) {
          next = here->second.accepted + limit;  // accepted in order: the rest are due later
          break;
        }
        make_room(h, here, closing);
      }
      over = burst_over(h, limits.handshake_burst);
      if (!next) h.sweeping = false;
    });
    close_all(engine, closing);
    if (over) hand_back_memory(e);
    if (!next) co_return;
    timer.expires_at(*next);
    co_await timer.async_wait(net::use_awaitable);
  }
}

}  // namespace

std::shared_ptr<HandshakeSlot> HandshakeSlot::take(const std::shared_ptr<Engine>& engine, const std::string& address) {
  Engine& e = *engine;
  const rt::Limits& limits = e.options.limits;
  const rt::Timings& timings = e.options.timings;
  Closing closing;
  bool sweep = false;
  const std::optional<std::uint64_t> number = e.handshakes.with([&](Handshakes& h) -> std::optional<std::uint64_t> {
    if (limits.handshakes == 0 || limits.handshakes_per_address == 0) return std::nullopt;
    auto at = h.from.find(address);
    if (at != h.from.end() && at->second >= limits.handshakes_per_address) {
      std::optional<Entry> leaver = choose_leaver(h, timings, &address);
      if (!leaver) return std::nullopt;
      make_room(h, *leaver, closing);
    }
    if (h.open.size() >= limits.handshakes) {
      std::optional<Entry> leaver = choose_leaver(h, timings, nullptr);
      if (!leaver) return std::nullopt;
      make_room(h, *leaver, closing);
    }
    const std::uint64_t n = h.next_number++;
    const auto now = Clock::now();
    h.open.emplace(n, Unauthenticated{address, now, Stage::silent, now, {}, {}});
    ++h.from[address];
    h.peak = std::max(h.peak, h.open.size());
    if (h.open.size() >= limits.handshake_pressure && !h.sweeping) sweep = h.sweeping = true;
    return n;
  });
  close_all(engine, closing);
  if (!number) {
    note_closed(engine);
    return nullptr;
  }
  if (sweep) rt::spawn(e.executor(), sweep_under_pressure(engine), "handshake sweep");
  return std::make_shared<HandshakeSlot>(engine, *number);
}

HandshakeSlot::HandshakeSlot(std::shared_ptr<Engine> engine, std::uint64_t number)
    : engine_(std::move(engine)), executor_(engine_->executor()), number_(number) {}

HandshakeSlot::~HandshakeSlot() { release(); }

void HandshakeSlot::attach(rt::TaskHandle task) {
  const bool gone = engine_->handshakes.with([&](Handshakes& h) {
    auto it = h.open.find(number_);
    if (it == h.open.end()) return true;
    it->second.task = task;
    return false;
  });
  if (gone && held_) task.abort();  // it made room before its task was known
}

void HandshakeSlot::reached_first_frame() {
  if (!held_) return;
  engine_->handshakes.with([&](Handshakes& h) {
    auto it = h.open.find(number_);
    if (it == h.open.end()) return;
    it->second.stage = Stage::first_frame;
    it->second.since = Clock::now();
  });
}

bool HandshakeSlot::reached_paired_hello(const std::string& id, const std::optional<std::string>& last_address) {
  if (!held_) return true;
  const rt::Timings& timings = engine_->options.timings;
  const std::size_t most = engine_->options.limits.hellos_per_paired_id;
  Closing closing;
  const bool kept = engine_->handshakes.with([&](Handshakes& h) {
    auto it = h.open.find(number_);
    if (it == h.open.end()) return true;  // it made room already: its task is cancelled
    if (hellos_of(h, id) >= most) {
      std::optional<Entry> leaver = choose_hello_leaver(h, timings, number_, id, it->second.address, last_address);
      if (!leaver) return false;
      make_room(h, *leaver, closing);
    }
    it->second.stage = Stage::paired_hello;
    it->second.since = Clock::now();
    it->second.id = id;
    return true;
  });
  close_all(engine_, closing);
  if (!kept) {
    release();
    note_closed(engine_);
  }
  return kept;
}

void HandshakeSlot::authenticated() {
  authenticated_ = true;
  release();
}

void HandshakeSlot::release() {
  if (!held_) return;
  held_ = false;
  Engine& e = *engine_;
  const bool over = e.handshakes.with([&](Handshakes& h) {
    auto it = h.open.find(number_);
    if (it == h.open.end()) return false;  // it made room: the place was taken back then
    forget(h, it);
    return burst_over(h, e.options.limits.handshake_burst);
  });
  // A slot released because the runtime destroys its suspended tasks: the
  // pool is gone, and the process is ending its engine anyway.
  if (over && !rt::tearing_down(executor_)) hand_back_memory(e);
}

void note_unauthenticated_end(const std::shared_ptr<Engine>& engine, std::string line) {
  Engine& e = *engine;
  const auto period = e.options.limits.handshake_close_log_period;
  const bool own_line = e.unauthenticated_ends.with([&](UnauthenticatedEnds& s) {
    const auto now = Clock::now();
    if (!s.period_start || now - *s.period_start >= period) {
      s.period_start = now;
      s.written = 0;
    }
    if (s.written >= e.options.limits.unauthenticated_end_lines) return false;
    ++s.written;
    return true;
  });
  if (own_line)
    e.diag(std::move(line));
  else
    refusal_lines::count(engine, &Engine::unauthenticated_ends, period, log_unreported_ends,
                         "unauthenticated end report");
}

std::size_t handshakes_in_progress(Engine& e) {
  return e.handshakes.with([](Handshakes& h) { return h.open.size(); });
}

}  // namespace zelto
