/*
 * Routes each page call to its command-table row and sends exactly one answer. dispatch_command
 * looks up the row and copies the registered Entry under the mutex. A sync row then has its
 * arguments read and its handler run inline on the UI thread; an async row is spawned as
 * run_async_call on the executor. Both paths answer through a shared Responder, whose atomic flag
 * lets only the first send through and whose destructor answers if nothing did. add, has_handler
 * and rows_without_handler share handlers_ under that same mutex.
 */
#include "app/ipc/dispatcher.hpp"

#include <atomic>

#include "core/program/panic_log.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/clean_text.hpp"
#include "core/util/os_error.hpp"

namespace zelto::app::ipc {

namespace detail {

// Rethrows the captured exception so the catch clauses can sort it by type; the returned string is
// what the page is answered with.
std::string failure_text(std::string_view command, std::exception_ptr error, const LogFn& log) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    // The page reads the program's words; the tool's own words are for the
    // log, and the system's, where the error carries them, for the detail.
    if (log && !e.causes().empty()) log("[ipc] " + std::string(command) + " failed: " + text::clean_text(e.full_text()));
    return page_error_text(user_text_of(e));
  } catch (const std::exception& e) {
    // A non-Error exception counts as a failure of the program, and its what() text goes to the
    // page verbatim.
    program::record_panic("command " + std::string(command) + ": " + e.what());
    return e.what();
  } catch (...) {
    program::record_panic("command " + std::string(command) + ": unknown exception");
    // With no exception object there is no text to show, so the page gets a generic line that
    // names the command.
    return "command " + std::string(command) + " failed";
  }
}

}  // namespace detail

namespace {

// The one answer of a call. Answers on the UI thread; a responder dropped
// without an answer (a task destroyed at shutdown) still answers, so no
// promise of a page hangs.
class Responder {
 public:
  // The shared UiLoop stays alive as long as any task still owns this responder, so a late post
  // from a runtime thread still has a loop to go to.
  Responder(std::shared_ptr<platform::UiLoop> ui, std::string command, ReplyFn reply)
      : ui_(std::move(ui)), command_(std::move(command)), reply_(std::move(reply)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Runs when the last owner lets go, which for an async call can be on the runtime thread while a
  // task is torn down; send therefore posts to the UI loop.
  ~Responder() {
    if (!answered_.load()) send(Outcome::error("command " + command_ + " ended without an answer"));
  }

  void send(Outcome outcome) {
    // exchange checks and marks in one atomic step: when a task's send races the destructor, only
    // the first delivers and every later call returns here.
    if (answered_.exchange(true)) return;
    // Moving the reply out means it can be called only once, and its captures are freed with this
    // call rather than with the responder.
    ReplyFn reply = std::move(reply_);
    if (!reply) return;
    // Every sync command lands here, so its reply runs inline and the answer goes out before
    // dispatch_command returns.
    if (ui_->on_ui_thread()) {
      reply(std::move(outcome));
      return;
    }
    ui_->post([reply = std::move(reply), outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
  }

 private:
  std::shared_ptr<platform::UiLoop> ui_;
  std::string command_;
  ReplyFn reply_;
  std::atomic<bool> answered_{false};
};

Outcome not_built(std::string_view name) { return Outcome::error("`" + std::string(name) + "` is not built yet"); }

// Everything is taken by value or shared_ptr so the coroutine frame owns it after dispatch_command
// has returned. Arguments are read here on the runtime, so a bad argument of an async row is
// answered from the task.
net::awaitable<void> run_async_call(std::shared_ptr<Responder> responder, const CommandSpec* spec,
                                    Dispatcher::AsyncFn handler, Caller caller, Arguments args,
                                    std::shared_ptr<const detail::LogFn> log) {
  Outcome out;
  try {
    ReadArguments read = read_arguments(*spec, args);
    if (read.error) {
      out = Outcome::error(*read.error);
    } else if (!handler) {
      out = not_built(spec->name);
    } else {
      auto task = handler(std::move(caller), std::move(read.values));
      out = co_await std::move(task);
    }
  } catch (const boost::system::system_error& e) {
    // The runtime is going away: the responder answers as it is dropped.
    if (e.code() == net::error::operation_aborted) throw;
    // Any other system error is an ordinary failure of the command.
    out = Outcome::error(detail::failure_text(spec->name, std::current_exception(), *log));
  } catch (...) {
    out = Outcome::error(detail::failure_text(spec->name, std::current_exception(), *log));
  }
  // Skipped when the abort is rethrown, and in that case the responder's destructor answers
  // instead.
  responder->send(std::move(out));
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<platform::UiLoop> ui, rt::Executor executor)
    : ui_(std::move(ui)), executor_(std::move(executor)) {}

void Dispatcher::add(std::string_view name, SyncFn sync, AsyncFn async) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing entry untouched, so a second registration throws without
  // replacing the first.
  auto [it, fresh] = handlers_.try_emplace(std::string(name), Entry{std::move(sync), std::move(async)});
  if (!fresh) throw std::logic_error("command " + std::string(name) + " has a handler already");
}

bool Dispatcher::has_handler(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return handlers_.count(std::string(name)) != 0;
}

std::vector<std::string> Dispatcher::rows_without_handler() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const CommandSpec& row : command_table())
    if (!handlers_.count(std::string(row.name))) out.emplace_back(row.name);
  return out;
}

bool Dispatcher::dispatch_command(Call call) {
  const CommandSpec* spec = find_command(call.command);
  // The responder is made before the lookup, so an unknown name is answered through the same
  // single-answer path.
  auto responder = std::make_shared<Responder>(ui_, call.command, std::move(call.reply));
  if (!spec) {
    responder->send(Outcome::error("Command " + call.command + " not found"));
    return false;
  }
  // The entry is copied under the lock so the mutex is not held while a handler runs; a row with
  // no registration leaves both functions empty.
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(call.command);
    if (it != handlers_.end()) entry = it->second;
  }
  Caller caller{call.label, call.window};
  if (spec->runs == Runs::async) {
    rt::spawn(executor_,
              run_async_call(std::move(responder), spec, std::move(entry.async), std::move(caller),
                             std::move(call.args), log_),
              "command " + call.command);
    return true;
  }
  ReadArguments read = read_arguments(*spec, call.args);
  if (read.error) {
    responder->send(Outcome::error(*read.error));
  } else if (!entry.sync) {
    responder->send(not_built(spec->name));
  } else {
    Outcome out;
    try {
      // The values vector is passed by reference and run_plain moves each value out of it into the
      // handler's parameters.
      out = entry.sync(caller, read.values);
    } catch (...) {
      out = Outcome::error(detail::failure_text(spec->name, std::current_exception(), *log_));
    }
    responder->send(std::move(out));
  }
  return true;
}

}  // namespace zelto::app::ipc
