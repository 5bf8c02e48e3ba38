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
using Entry = std::map<std::uint64_t, Unauthenticated>::iterator;
using Closing = std::vector<std::shared_ptr<tcp::socket>>;

void log_closed(Engine& e, std::uint64_t count) {
  e.diag("[engine] closed " + std::to_string(count) + " connection" + (count == 1 ? "" : "s") +
         ": too many not yet authenticated");
}

void note_closed(const std::shared_ptr<Engine>& engine) {
  refusal_lines::count(engine, &Engine::handshakes, engine->options.limits.handshake_refusal_log_period, log_closed,
                       "handshake refusal report");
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

// The place is gone without the connection's own release: it is closed once
// the table's lock is let go.
void make_room(Handshakes& h, Entry it, Closing& closing) {
  if (auto socket = it->second.socket.lock()) closing.push_back(std::move(socket));
  forget(h, it);
}

// True when a burst is over: none is left and many were open at once.
bool burst_over(Handshakes& h, std::size_t burst) { return h.open.empty() && std::exchange(h.peak, 0) >= burst; }

// The connection that makes room for a newcomer (among those of `address`
// when given): from the address holding the most places; there, the least
// advanced stage, then the one accepted first.
std::optional<Entry> choose_leaver(Handshakes& h, const std::string* address) {
  std::optional<Entry> best;
  auto rank = [&](Entry it) {
    // Larger is more ready to leave; ties keep the earlier (older) one.
    return std::make_tuple(h.from.at(it->second.address), -static_cast<int>(it->second.stage));
  };
  for (Entry it = h.open.begin(); it != h.open.end(); ++it) {
    if (address && it->second.address != *address) continue;
    if (!best || rank(it) > rank(*best)) best = it;
  }
  return best;
}

void close_all(const std::shared_ptr<Engine>& engine, const Closing& closing) {
  for (const auto& socket : closing) {
    boost::system::error_code ec;
    socket->close(ec);  // its pending read ends with operation_aborted, silently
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
        if (here->second.stage != Unauthenticated::Stage::silent) continue;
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

std::shared_ptr<HandshakeSlot> HandshakeSlot::take(const std::shared_ptr<Engine>& engine, const std::string& address,
                                                   const std::shared_ptr<tcp::socket>& socket) {
  Engine& e = *engine;
  const rt::Limits& limits = e.options.limits;
  Closing closing;
  bool sweep = false;
  const std::optional<std::uint64_t> number = e.handshakes.with([&](Handshakes& h) -> std::optional<std::uint64_t> {
    if (limits.handshakes == 0 || limits.handshakes_per_address == 0) return std::nullopt;
    auto at = h.from.find(address);
    if (at != h.from.end() && at->second >= limits.handshakes_per_address) {
      std::optional<Entry> leaver = choose_leaver(h, &address);
      if (!leaver) return std::nullopt;
      make_room(h, *leaver, closing);
    }
    if (h.open.size() >= limits.handshakes) {
      std::optional<Entry> leaver = choose_leaver(h, nullptr);
      if (!leaver) return std::nullopt;
      make_room(h, *leaver, closing);
    }
    const std::uint64_t n = h.next_number++;
    h.open.emplace(n, Unauthenticated{address, Clock::now(), Unauthenticated::Stage::silent, socket});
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

void HandshakeSlot::reached(Unauthenticated::Stage stage) {
  if (!held_) return;
  engine_->handshakes.with([&](Handshakes& h) {
    auto it = h.open.find(number_);
    if (it != h.open.end()) it->second.stage = stage;
  });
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

std::size_t handshakes_in_progress(Engine& e) {
  return e.handshakes.with([](Handshakes& h) { return h.open.size(); });
}

}  // namespace zelto
