#pragma once
// The page command ai_run: the action runs on the outside pool; the answer
// then goes to the clipboard from the command's own task, as the program's
// own value but without entering the history or reaching other devices.
#include <functional>
#include <memory>
#include <string>

#include "core/ai/exchange.hpp"
#include "core/rt/net.hpp"

namespace zelto::ai {

struct AiRunOptions {
  ExchangeOptions exchange;
  // After a successful run only: the clip state's last_hash becomes the
  // answer's hash, then the answer is written to the clipboard (when there
  // is one). Nothing else happens to it.
  std::function<void(const std::string& answer)> deliver_answer;
};

// {"text","provider","model"}, or the error text of the failing step.
net::awaitable<json::Ordered> ai_run(std::shared_ptr<const AiStore> store, AiArgs args, AiRunOptions options);

}  // namespace zelto::ai
