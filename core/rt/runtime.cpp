#include "core/rt/runtime.hpp"

#include "core/rt/parker.hpp"

#include <stdexcept>

namespace zelto::rt {

namespace {

// Tells run_blocking which pool belongs to a context. Held by the context, so a
// task finds its runtime's pool from its own executor.
class BlockingPoolService : public net::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static net::execution_context::id id;

  explicit BlockingPoolService(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  std::optional<Executor> pool;

 private:
  void shutdown() override { pool.reset(); }
};

net::execution_context::id BlockingPoolService::id;

}  // namespace

bool tearing_down(const Executor& ex) {
  auto& ctx = net::query(ex, net::execution::context);
  return net::use_service<detail::Teardown>(ctx).begun.load();
}

namespace detail {

void attach_blocking_pool(net::execution_context& ctx, const Executor& pool) {
  net::use_service<BlockingPoolService>(ctx).pool = pool;
}

Executor blocking_pool_of(const Executor& ex) {
  auto& ctx = net::query(ex, net::execution::context);
  if (net::has_service<BlockingPoolService>(ctx)) {
    auto& service = net::use_service<BlockingPoolService>(ctx);
    if (service.pool) return *service.pool;
  }
  throw std::logic_error("run_blocking: the task's executor has no blocking pool");
}

}  // namespace detail

Runtime::Runtime(std::size_t blocking_threads, OutsideWork::Options outside)
    : outside_(outside), pool_(blocking_threads) {
  detail::attach_blocking_pool(ctx_, pool_executor());
  // The pool's own tasks may call run_blocking too.
  detail::attach_blocking_pool(pool_, pool_executor());
  detail::attach_outside_work(ctx_, outside_);
}

Runtime::~Runtime() {
  stop();
  join();
  // Nothing runs any more. Jobs still running elsewhere (on the outside pool)
  // find the contexts gone from here on, and their posts are dropped.
  detail::begin_teardown(ctx_);
  detail::begin_teardown(pool_);
  {
    std::unique_lock lock(life_->m);
    life_->alive = false;
  }
  // The suspended tasks go first, while the blocking pool and the outside
  // pool they may hand their last work to still exist; the pool's own queued
  // work goes with the pool, while the engine's context still exists.
  ctx_.shutdown();
}

void Runtime::start() {
  if (engine_.joinable()) return;
  ctx_.restart();
  keep_running_.emplace(ctx_.get_executor());
  engine_ = std::thread([this] { ctx_.run(); });
}

void Runtime::stop() {
  ctx_.stop();
  pool_.stop();
  outside_.close();
}

void Runtime::join() {
  if (engine_.joinable()) engine_.join();
  pool_.join();
}

}  // namespace zelto::rt
