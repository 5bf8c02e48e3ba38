#include "app/updates.hpp"

#include "app/app.hpp"
#include "core/rt/blocking.hpp"

namespace zelto::app {

update::Options update_options(App& app) {
  update::Options opts;
  opts.api_base = update::api_base(app.env);
  opts.env = app.env;
  if (auto ca = app.env("CURL_CA_BUNDLE"); ca && !ca->empty()) opts.curl_env.emplace_back("CURL_CA_BUNDLE", *ca);
  if (auto tmp = app.env("TMPDIR"); tmp && !tmp->empty() && std::filesystem::path(*tmp).is_absolute())
    opts.temp_base = *tmp;
  opts.limits = app.updates->limits;
  opts.stop = app.updates->stopper;
  App* a = &app;  // the quit stops and joins the update threads before App goes
  opts.progress = [a](std::uint64_t done, std::uint64_t total) {
    a->emit("updateProgress", json::Value{{"done", done}, {"total", total}});
  };
  opts.log = [a](std::string_view line) { a->log(line); };
  return opts;
}

UpdateHost::~UpdateHost() { stop(); }

void UpdateHost::stop() {
  std::unique_ptr<net::thread_pool> checks, installs;
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    checks = std::move(checks_);
    installs = std::move(installs_);
  }
  // Every curl still queued or running ends at once now, so the queues run
  // dry quickly and every command still gets its answer.
  stopper->request();
  for (auto* pool : {&checks, &installs}) {
    if (*pool) (*pool)->join();
  }
}

std::optional<rt::Executor> UpdateHost::lane(Lane which) {
  std::lock_guard lock(m_);
  if (stopped_) return std::nullopt;
  std::unique_ptr<net::thread_pool>& pool = which == Lane::check ? checks_ : installs_;
  if (!pool) pool = std::make_unique<net::thread_pool>(1);
  return rt::Executor(pool->get_executor());
}

net::awaitable<ipc::Outcome> run_update_check(std::shared_ptr<UpdateHost> host, std::function<ipc::Outcome()> job) {
  std::optional<rt::Executor> lane = host->lane(UpdateHost::Lane::check);
  if (!lane) co_return ipc::Outcome::error(UPDATES_STOPPED);
  co_return co_await rt::run_on(std::move(*lane), std::move(job));
}

net::awaitable<ipc::Outcome> run_update_install(std::shared_ptr<UpdateHost> host, std::function<ipc::Outcome()> job) {
  std::optional<rt::Executor> lane = host->lane(UpdateHost::Lane::install);
  if (!lane) co_return ipc::Outcome::error(UPDATES_STOPPED);
  if (host->installing->exchange(true)) co_return ipc::Outcome::error(INSTALL_BUSY);
  // Released where the install ends, on its thread, whether or not its
  // answer still reaches anyone. The thread holds the flag, not the host:
  // the host's end waits for that thread.
  auto install = [installing = host->installing, job = std::move(job)] {
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }
    } release{*installing};
    return job();
  };
  co_return co_await rt::run_on(std::move(*lane), std::move(install));
}

}  // namespace zelto::app
