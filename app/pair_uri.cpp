/*
 * Prints the pairing link on standard error once when the environment asks for it. A spawned
 * coroutine can also reprint it on a timer until the link source returns an empty string.
 */
#include "app/pair_uri.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/rt/spawn.hpp"

namespace zelto::app {

namespace {

net::awaitable<void> reprint_loop(std::function<std::string()> pairing_uri, std::chrono::milliseconds every) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (true) {
    timer.expires_after(every);
    // The first reprint comes one full period after the spawn, and later ones follow one period
    // apart.
    co_await timer.async_wait(net::use_awaitable);
    const std::string uri = pairing_uri();
    // An empty link ends the coroutine, so the loop stops once no pairing link can be made.
    if (uri.empty()) co_return;
    program::stderr_line("[pair] uri " + uri);
  }
}

}  // namespace

bool print_pair_uri_if_asked(const program::EnvLookup& env, const std::function<std::string()>& pairing_uri) {
  if (!env("ZORVIK_PRINT_PAIR_URI")) return false;
  program::stderr_line("[pair] uri " + pairing_uri());
  return true;
}

void keep_printing_pair_uri(const rt::Executor& executor, std::function<std::string()> pairing_uri,
                            std::chrono::milliseconds every) {
  rt::spawn(executor, reprint_loop(std::move(pairing_uri), every), "pairing link");
}

}  // namespace zelto::app
