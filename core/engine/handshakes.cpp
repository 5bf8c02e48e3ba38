#include "core/engine/handshakes.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/engine/refusal_lines.hpp"

namespace zelto {

namespace {

void log_refusals(Engine& e, std::uint64_t count) {
  e.diag("[engine] refused " + std::to_string(count) + " connection" + (count == 1 ? "" : "s") +
         ": too many not yet authenticated");
}

void note_refusal(const std::shared_ptr<Engine>& engine) {
  refusal_lines::count(engine, &Engine::handshakes, engine->options.limits.handshake_refusal_log_period, log_refusals,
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

}  // namespace

std::shared_ptr<HandshakeSlot> HandshakeSlot::take(const std::shared_ptr<Engine>& engine, const std::string& address) {
  Engine& e = *engine;
  const rt::Limits& limits = e.options.limits;
  const bool taken = e.handshakes.with([&](Handshakes& h) {
    auto at = h.from.find(address);
    const std::size_t from_address = at == h.from.end() ? 0 : at->second;
    if (h.total >= limits.handshakes || from_address >= limits.handshakes_per_address) return false;
    ++h.from[address];
    ++h.total;
    h.peak = std::max(h.peak, h.total);
    return true;
  });
  if (!taken) {
    note_refusal(engine);
    return nullptr;
  }
  return std::make_shared<HandshakeSlot>(engine, address);
}

HandshakeSlot::HandshakeSlot(std::shared_ptr<Engine> engine, std::string address)
    : engine_(std::move(engine)), executor_(engine_->executor()), address_(std::move(address)) {}

HandshakeSlot::~HandshakeSlot() { release(); }

void HandshakeSlot::release() {
  if (!held_) return;
  held_ = false;
  Engine& e = *engine_;
  const std::size_t burst = e.options.limits.handshake_burst;
  const bool burst_over = e.handshakes.with([&](Handshakes& h) {
    auto at = h.from.find(address_);
    if (at != h.from.end() && --at->second == 0) h.from.erase(at);
    if (h.total > 0) --h.total;
    if (h.total != 0) return false;
    return std::exchange(h.peak, 0) >= burst;
  });
  // A slot released because the runtime destroys its suspended tasks: the
  // pool is gone, and the process is ending its engine anyway.
  if (burst_over && !rt::tearing_down(executor_))
    net::post(e.runtime.pool_executor(), [custom = e.options.trim_memory] { trim(custom); });
}

std::size_t handshakes_in_progress(Engine& e) {
  return e.handshakes.with([](Handshakes& h) { return h.total; });
}

}  // namespace zelto
