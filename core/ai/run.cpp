#include "core/ai/run.hpp"

#include "core/rt/outside_places.hpp"

namespace zelto::ai {

net::awaitable<json::Ordered> ai_run(std::shared_ptr<const AiStore> store, AiArgs args, AiRunOptions options) {
  auto job = [store, args = std::move(args), exchange = options.exchange] {
    return run_ai_action(*store, args, exchange);
  };
  // The key comes from the keyring and the answer from the server: both wait
  // on the outside, the server for up to its time limit.
  const rt::Place server = rt::places::ai_server();
  AiResult result = co_await rt::run_outside(server, std::move(job));
  if (options.deliver_answer) options.deliver_answer(result.text);
  co_return ai_result_record(result);
}

}  // namespace zelto::ai
