#include "core/ai/run.hpp"

#include "core/rt/blocking.hpp"

namespace zelto::ai {

net::awaitable<json::Ordered> ai_run(std::shared_ptr<const AiStore> store, AiArgs args, AiRunOptions options) {
  auto job = [store, args = std::move(args), exchange = options.exchange] {
    return run_ai_action(*store, args, exchange);
  };
  AiResult result = co_await rt::run_blocking(std::move(job));
  if (options.deliver_answer) options.deliver_answer(result.text);
  co_return ai_result_record(result);
}

}  // namespace zelto::ai
