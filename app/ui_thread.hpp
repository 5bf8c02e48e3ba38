#pragma once
// run_on_main_thread: runs a function on the UI thread and hands its result
// (or its exception) back to the awaiting task. For async commands and
// workers that must touch windows, the tray or dialogs:
//
//   auto visible = co_await run_on_main_thread(app->desktop.ui, [app] { return app->desktop.windows->exists("quick"); });
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/rt/blocking.hpp"
#include "core/rt/oneshot.hpp"
#include "core/util/error.hpp"
#include "platform/desktop.hpp"

namespace zelto::app {

template <class F>
net::awaitable<std::invoke_result_t<F&>> run_on_main_thread(std::shared_ptr<platform::UiLoop> ui, F fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = rt::detail::BlockingOutcome<R>;
  auto [tx, rx] = rt::make_oneshot<Outcome>();
  auto sender = std::make_shared<rt::OneShotSender<Outcome>>(std::move(tx));
  auto job = [fn = std::move(fn), sender]() mutable {
    Outcome out;
    out.run(fn);
    sender->send(std::move(out));
  };
  ui->post(std::move(job));
  std::optional<Outcome> got = co_await rx.recv();
  if (!got) throw Error("the UI thread has ended");
  co_return got->take();
}

}  // namespace zelto::app
