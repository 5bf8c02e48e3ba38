#include "core/engine/handshakes.hpp"

#include <algorithm>
#include <cmath>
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

void log_pairing_refusals(Engine& e, std::uint64_t count) {
  e.diag("[engine] pairing: refused " + std::to_string(count) + " request" + (count == 1 ? "" : "s") +
         ", too many were waiting");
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

// ------------------------------------------------------------ failures

double decayed(const AddressFailures& f, Clock::time_point now, std::chrono::milliseconds half_life) {
  if (half_life.count() <= 0) return 0;
  const double halves = std::chrono::duration<double>(now - f.at) / half_life;
  return halves <= 0 ? f.count : f.count * std::exp2(-halves);
}

// Keeps the table within `most` addresses: those whose failures have faded
// go first, then the half least recently failed.
void prune_failures(Handshakes& h, Clock::time_point now, const rt::Timings& t, std::size_t most) {
  std::erase_if(h.failures, [&](const auto& entry) { return decayed(entry.second, now, t.failure_half_life) < 0.5; });
  if (h.failures.size() < most) return;
  std::vector<Clock::time_point> times;
  times.reserve(h.failures.size());
  for (const auto& [address, f] : h.failures) times.push_back(f.at);
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  const Clock::time_point cut = *middle;
  std::erase_if(h.failures, [&](const auto& entry) { return entry.second.at <= cut; });
}

void count_failure(Handshakes& h, const std::string& address, const rt::Timings& t, const rt::Limits& limits,
                   double failures = 1) {
  const auto now = Clock::now();
  auto it = h.failures.find(address);
  if (it == h.failures.end()) {
    if (limits.failure_addresses == 0) return;
    if (h.failures.size() >= limits.failure_addresses) prune_failures(h, now, t, limits.failure_addresses);
    it = h.failures.emplace(address, AddressFailures{0, now}).first;
  }
  it->second.count = decayed(it->second, now, t.failure_half_life) + failures;
  it->second.at = now;
}

// The failures an address has now; none for one never seen or forgotten.
double failures_of(const Handshakes& h, const std::string& address, Clock::time_point now, const rt::Timings& t) {
  auto it = h.failures.find(address);
  return it == h.failures.end() ? 0 : decayed(it->second, now, t.failure_half_life);
}

bool failing(const Handshakes& h, const std::string& address, Clock::time_point now, const rt::Timings& t,
             const rt::Limits& limits) {
  return failures_of(h, address, now, t) >= limits.failing_at;
}

// ------------------------------------------------------------ the order

// Takes the entry out of the table and its address's count.
void forget(Handshakes& h, Entry it) {
  auto at = h.from.find(it->second.address);
  if (at != h.from.end() && --at->second == 0) h.from.erase(at);
  h.open.erase(it);
}


// True when a burst is over: none is left and many were open at once.
bool burst_over(Handshakes& h, std::size_t burst) { return h.open.empty() && std::exchange(h.peak, 0) >= burst; }

// Where a connection stands: the larger makes room first.
using Rank = std::tuple<bool, bool, bool, std::size_t, int, std::int64_t>;

struct Judge {
  Handshakes& h;
  const rt::Timings& t;
  const rt::Limits& limits;
  Clock::time_point now = Clock::now();

  bool failing_address(const std::string& address) const { return failing(h, address, now, t, limits); }
  double failures(const std::string& address) const { return failures_of(h, address, now, t); }

  // Where one connection stands now, its address looked up once.
  struct Standing {
    bool failing;
    bool had_its_time;  // past the time its stage gives it
    bool claim_in_time;
    bool sheltered;  // took a shelter when it claimed, in its time, its address not failing
  };

  Standing standing(const Unauthenticated& u) const {
    Standing s{};
    s.failing = failing_address(u.address);
    if (u.stage == Stage::silent) {
      s.had_its_time = u.accepted + t.first_frame_grace <= now;
    } else {
      // A claim from an address that is not failing has the long time.
      const bool long_time = u.stage == Stage::claim && !s.failing;
      s.had_its_time = u.since + (long_time ? t.long_auth_grace : t.auth_grace) <= now;
    }
    s.claim_in_time = u.stage == Stage::claim && !s.had_its_time;
    s.sheltered = u.claim == Claim::hello && u.sheltered && s.claim_in_time && !s.failing;
    return s;
  }

  // A claim that never makes room while it waits.
  static bool held_fast(const Unauthenticated& u, const Standing& s) {
    return u.claim == Claim::code_pairing || s.sheltered;
  }

  std::size_t held(const std::string& address) const {
    auto it = h.from.find(address);
    return it == h.from.end() ? 0 : it->second;
  }

  Rank rank(std::uint64_t number, const Unauthenticated& u, const Standing& s, std::size_t extra_at_address) const {
    const int advance = u.stage == Stage::silent ? 2 : u.stage == Stage::first_frame ? 1 : 0;
    return Rank{s.failing, !s.claim_in_time, s.had_its_time, held(u.address) + extra_at_address, advance,
                -static_cast<std::int64_t>(number)};
  }

  // A newcomer from `address` as if it held its place already.
  Rank newcomer(const std::string& address) const {
    return Rank{failing_address(address), true, false, held(address) + 1, 2,
                -static_cast<std::int64_t>(h.next_number)};
  }

  // The connection that stands last (among those of `address` when given),
  // when it stands after `newcomer`'s rank; none otherwise.
  std::optional<Entry> leaver(const Rank& newcomer, const std::string& newcomer_address,
                              const std::string* address) const {
    std::optional<Entry> best;
    Rank best_rank = newcomer;
    for (Entry it = h.open.begin(); it != h.open.end(); ++it) {
      const Unauthenticated& u = it->second;
      if (address && u.address != *address) continue;
      const Standing s = standing(u);
      if (held_fast(u, s)) continue;
      const Rank r = rank(it->first, u, s, u.address == newcomer_address ? 1 : 0);
      if (r > best_rank) {
        best = it;
        best_rank = r;
      }
    }
    return best;
  }
};

// The place is gone without the connection's own release, and its task is
// cancelled once the table's lock is let go (it closes its socket itself).
// Its address counts what it carried, and its own failure unless it was a
// claim in its time and `carrier` (the failures the newcomer carries) takes
// it over.
void make_room(const Judge& j, Entry it, Closing& closing, std::uint32_t* carrier) {
  const Unauthenticated& u = it->second;
  double owed = u.carried;
  if (carrier && j.standing(u).claim_in_time)
    ++*carrier;
  else
    owed += 1;
  if (owed > 0) count_failure(j.h, u.address, j.t, j.limits, owed);
  closing.push_back(u.task);
  forget(j.h, it);
}

// ------------------------------------------------------------ claims

struct NewClaim {
  Claim kind;
  std::string id;
  bool home;  // a hello from its device's last address
  bool sheltered;  // such a hello that takes a shelter
  std::string address;
  double failures;  // its address's, now
  bool failing;
};

// Whether a holder of `u` counts in the share, and the share's limit.
struct Share {
  std::function<bool(const Unauthenticated&)> holds;
  std::size_t limit;
};

bool in_claims_share(const Unauthenticated& u) {
  return (u.claim == Claim::hello && !u.home) || u.claim == Claim::qr_pairing;
}

// The shares a new claim must fit in, narrowest first.
std::vector<Share> shares_of(const NewClaim& c, const rt::Limits& limits) {
  std::vector<Share> out;
  const std::string address = c.address;
  switch (c.kind) {
    case Claim::hello: {
      const std::string id = c.id;
      out.push_back({[id](const Unauthenticated& u) { return u.claim == Claim::hello && u.id == id; },
                     limits.hellos_per_paired_id});
      break;
    }
    case Claim::qr_pairing:
      out.push_back({[address](const Unauthenticated& u) { return u.claim == Claim::qr_pairing && u.address == address; },
                     limits.qr_pairings_per_address});
      out.push_back({[](const Unauthenticated& u) { return u.claim == Claim::qr_pairing; }, limits.qr_pairings});
      break;
    case Claim::code_pairing:
      out.push_back(
          {[address](const Unauthenticated& u) { return u.claim == Claim::code_pairing && u.address == address; },
           limits.pending_code_pairings_per_address});
      out.push_back({[](const Unauthenticated& u) { return u.claim == Claim::code_pairing; },
                     limits.pending_code_pairings});
      return out;
    case Claim::none:
      return out;
  }
  if (c.kind == Claim::hello && c.home) return out;
  out.push_back({[address](const Unauthenticated& u) { return in_claims_share(u) && u.address == address; },
                 limits.claims_per_address});
  out.push_back({[](const Unauthenticated& u) { return in_claims_share(u); }, limits.claims});
  return out;
}

// May the holder `u` give its claim up for the new one? One that has had its
// time, for anyone; in its time, unless sheltered, for a claim from an address
// that is not failing and takes a shelter or has no more failures than the
// holder's.
bool gives_way(const Judge& j, const Unauthenticated& u, const Judge::Standing& s, const NewClaim& c) {
  if (u.claim == Claim::code_pairing) return false;  // the user is deciding
  if (!s.claim_in_time) return true;
  if (s.sheltered || c.failing) return false;
  return c.sheltered || c.failures <= j.failures(u.address);
}

// The holders that give way so that the new claim fits every share; none
// when a share has no holder that may.
std::optional<std::vector<Entry>> make_way(const Judge& j, std::uint64_t number, const NewClaim& c,
                                           const rt::Limits& limits) {
  std::vector<Entry> leaving;
  auto left = [&](Entry it) { return std::find(leaving.begin(), leaving.end(), it) != leaving.end(); };
  for (const Share& share : shares_of(c, limits)) {
    for (;;) {
      std::size_t count = 0;
      std::optional<Entry> best;
      Rank best_rank{};
      for (Entry it = j.h.open.begin(); it != j.h.open.end(); ++it) {
        if (it->first == number || left(it) || !share.holds(it->second)) continue;
        ++count;
        const Judge::Standing s = j.standing(it->second);
        if (!gives_way(j, it->second, s, c)) continue;
        const Rank r = j.rank(it->first, it->second, s, 0);
        if (!best || r > best_rank) {
          best = it;
          best_rank = r;
        }
      }
      if (count < share.limit) break;
      if (!best) return std::nullopt;
      leaving.push_back(*best);
    }
  }
  return leaving;
}

// ------------------------------------------------------------ closing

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
  const rt::Timings& timings = e.options.timings;
  const auto limit = timings.first_frame_under_pressure;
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
        make_room(Judge{h, timings, limits, now}, here, closing, nullptr);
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
    const Judge j{h, timings, limits};
    std::uint32_t carried = 0;
    if (j.held(address) >= limits.handshakes_per_address) {
      std::optional<Entry> leaver = j.leaver(j.newcomer(address), address, &address);
      if (!leaver) {
        count_failure(h, address, timings, limits);
        return std::nullopt;
      }
      make_room(j, *leaver, closing, &carried);
    }
    if (h.open.size() >= limits.handshakes) {
      std::optional<Entry> leaver = j.leaver(j.newcomer(address), address, nullptr);
      if (!leaver) {
        count_failure(h, address, timings, limits, 1.0 + carried);
        return std::nullopt;
      }
      make_room(j, *leaver, closing, &carried);
    }
    const std::uint64_t n = h.next_number++;
    h.open.emplace(n,
                   Unauthenticated{address, j.now, Stage::silent, j.now, Claim::none, {}, false, false, {}, carried});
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

bool HandshakeSlot::claim_hello(const std::string& id, const std::optional<std::string>& last_address) {
  return claim(Claim::hello, id, last_address);
}

bool HandshakeSlot::claim_pairing(Claim kind) { return claim(kind, {}, std::nullopt); }

bool HandshakeSlot::claim(Claim kind, const std::string& id, const std::optional<std::string>& last_address) {
  if (!held_) return true;
  const rt::Timings& timings = engine_->options.timings;
  const rt::Limits& limits = engine_->options.limits;
  Closing closing;
  const bool kept = engine_->handshakes.with([&](Handshakes& h) {
    auto it = h.open.find(number_);
    if (it == h.open.end()) return true;  // it made room already: its task is cancelled
    const Judge j{h, timings, limits};
    const std::string& address = it->second.address;
    const bool home = kind == Claim::hello && last_address == address;
    const bool failing_now = j.failing_address(address);
    // A shelter while that address is not failing, and only a few at once:
    // anyone there can send the same hello.
    bool sheltered = home && !failing_now;
    if (sheltered) {
      const auto taken = std::count_if(h.open.begin(), h.open.end(), [&](const auto& entry) {
        return entry.second.id == id && j.standing(entry.second).sheltered;
      });
      sheltered = static_cast<std::size_t>(taken) < limits.sheltered_hellos_per_paired_id;
    }
    const NewClaim c{kind, id, home, sheltered, address, j.failures(address), failing_now};
    std::optional<std::vector<Entry>> leaving = make_way(j, number_, c, limits);
    if (!leaving) return false;
    for (Entry gone : *leaving) make_room(j, gone, closing, &it->second.carried);
    it->second.stage = Stage::claim;
    it->second.since = j.now;
    it->second.claim = kind;
    it->second.id = id;
    it->second.home = home;
    it->second.sheltered = sheltered;
    return true;
  });
  close_all(engine_, closing);
  if (!kept && kind == Claim::hello) note_closed(engine_);
  return kept;
}

void HandshakeSlot::finished() { finished_ = true; }

void HandshakeSlot::authenticated() {
  authenticated_ = true;
  release();
}

void HandshakeSlot::release() {
  if (!held_) return;
  held_ = false;
  Engine& e = *engine_;
  const bool failed = !finished_ && !authenticated_;
  const bool over = e.handshakes.with([&](Handshakes& h) {
    auto it = h.open.find(number_);
    if (it == h.open.end()) return false;  // it made room: the place was taken back then
    if (failed) count_failure(h, it->second.address, e.options.timings, e.options.limits, 1.0 + it->second.carried);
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

void note_pairing_refusal(const std::shared_ptr<Engine>& engine) {
  refusal_lines::count(engine, &Engine::pairing_refusals, engine->options.limits.pairing_refusal_log_period,
                       log_pairing_refusals, "pairing refusal report");
}

std::size_t handshakes_in_progress(Engine& e) {
  return e.handshakes.with([](Handshakes& h) { return h.open.size(); });
}

std::size_t claims_held(Engine& e, Claim kind) {
  return e.handshakes.with([&](Handshakes& h) {
    return static_cast<std::size_t>(
        std::count_if(h.open.begin(), h.open.end(), [&](const auto& entry) { return entry.second.claim == kind; }));
  });
}

bool address_failing(Engine& e, const std::string& address) {
  return e.handshakes.with([&](Handshakes& h) {
    return failing(h, address, Clock::now(), e.options.timings, e.options.limits);
  });
}

double address_failures(Engine& e, const std::string& address) {
  return e.handshakes.with([&](Handshakes& h) { return failures_of(h, address, Clock::now(), e.options.timings); });
}

}  // namespace zelto
