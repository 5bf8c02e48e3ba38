#pragma once
// The IPC command dispatcher: matches a page's call to its row of the command
// table, reads the arguments in the row's order, runs the handler that the
// owning part of the program registered, and answers the page exactly once.
//
// Registering a handler: one line per command, with the row's argument types
// as the handler's parameters (after an optional leading Caller):
//
//   d.sync("answer_pair", [&app](std::uint64_t req, bool accept) { answer(app, req, accept); });
//   d.sync("get_state", [&app] { return state_snapshot(app); });             // json-convertible result
//   d.sync("unpair", [&app](const Caller& c, std::string id) -> Outcome {     // or an explicit Outcome
//     if (!known(id)) return Outcome::error("没有这台设备");
//     return {};
//   });
//   d.outside("local_list", folder_of, [&app](std::string path) { return list(app, path); });
//                        // async row, plain function that waits on the outside world: it runs on
//                        // the outside pool for the place that folder_of(path) names (or a fixed
//                        // rt::Place), never on the sessions' blocking pool nor on the UI thread
//   d.async("lan_pair", [&app](std::string addr) { return lan_pair(app.engine, addr); });
//                                                    // async row: returns net::awaitable<R>
//
// Parameter types by argument type: string -> std::string; string or null ->
// std::optional<std::string>; bool -> bool; bool or null -> std::optional<bool>;
// u64 -> std::uint64_t; u64 or null -> std::optional<std::uint64_t>; u32 ->
// std::uint32_t; integer or null -> std::optional<std::int64_t>; array of
// strings -> std::vector<std::string>; any JSON -> json::Value; Job -> Job;
// array of PhoneFile -> std::vector<PhoneFile>. Parameters may be taken by
// value or const reference. A handler whose parameters or kind (sync for a sync
// row; async or outside for an async one) do not match its row, a name that is
// not a row, or a second handler for one row, throws std::logic_error at
// registration.
//
// Results: void answers null; Outcome is sent as is; any other result is
// converted to JSON. A thrown zelto::Error answers its text (the program's
// words; a system error text in it is read as the program's words with the
// system's text on a detail line, page_error_text); when it has causes (a
// tool's or library's own text), the error in full goes to the log given by
// set_log. Any other exception answers its text
// too and is recorded in the panic log.
//
// Async handlers: the function registered is called on the runtime thread and
// returns the awaitable; it must not itself be a coroutine lambda with
// captures (g++ 12 frees those captures too early). Call a coroutine function
// that takes its inputs by value from it instead, as above.
//
// Register everything before the UI loop runs; rows without a handler answer
// "`<name>` is not built yet" (after their arguments were read).
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/ipc/arguments.hpp"
#include "app/ipc/call.hpp"
#include "app/ipc/command_table.hpp"
#include "core/rt/net.hpp"
#include "core/rt/outside.hpp"
#include "core/util/error.hpp"
#include "platform/desktop.hpp"

namespace zelto::app::ipc {

namespace detail {

template <class T>
struct arg_type_of;
template <>
struct arg_type_of<std::string> : std::integral_constant<ArgType, ArgType::string> {};
template <>
struct arg_type_of<std::optional<std::string>> : std::integral_constant<ArgType, ArgType::opt_string> {};
template <>
struct arg_type_of<bool> : std::integral_constant<ArgType, ArgType::boolean> {};
template <>
struct arg_type_of<std::optional<bool>> : std::integral_constant<ArgType, ArgType::opt_boolean> {};
template <>
struct arg_type_of<std::uint64_t> : std::integral_constant<ArgType, ArgType::u64> {};
template <>
struct arg_type_of<std::optional<std::uint64_t>> : std::integral_constant<ArgType, ArgType::opt_u64> {};
template <>
struct arg_type_of<std::uint32_t> : std::integral_constant<ArgType, ArgType::u32> {};
template <>
struct arg_type_of<std::optional<std::int64_t>> : std::integral_constant<ArgType, ArgType::opt_integer> {};
template <>
struct arg_type_of<std::vector<std::string>> : std::integral_constant<ArgType, ArgType::strings> {};
template <>
struct arg_type_of<json::Value> : std::integral_constant<ArgType, ArgType::any> {};
template <>
struct arg_type_of<Job> : std::integral_constant<ArgType, ArgType::job> {};
template <>
struct arg_type_of<std::vector<PhoneFile>> : std::integral_constant<ArgType, ArgType::phone_files> {};

template <class F>
struct callable : callable<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...) const> {
  using result = R;
  using params = std::tuple<A...>;
};
template <class C, class R, class... A>
struct callable<R (C::*)(A...)> : callable<R (C::*)(A...) const> {};
template <class R, class... A>
struct callable<R (*)(A...)> {
  using result = R;
  using params = std::tuple<A...>;
};
template <class R, class... A>
struct callable<R(A...)> : callable<R (*)(A...)> {};

template <class Tuple>
struct takes_caller : std::false_type {};
template <class First, class... Rest>
struct takes_caller<std::tuple<First, Rest...>> : std::is_same<std::remove_cvref_t<First>, Caller> {};

// The argument parameters: every parameter after a leading Caller.
template <class Tuple, bool skip>
struct arg_params;
template <class... A>
struct arg_params<std::tuple<A...>, false> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};
template <class First, class... A>
struct arg_params<std::tuple<First, A...>, true> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
struct awaitable_value;
template <class T>
struct awaitable_value<net::awaitable<T>> {
  using type = T;
};

template <class F>
struct handler_info {
  using params = typename callable<F>::params;
  static constexpr bool with_caller = takes_caller<params>::value;
  using args = typename arg_params<params, with_caller>::type;
  using result = typename callable<F>::result;
};

template <class Args>
struct arg_types;
template <class... A>
struct arg_types<std::tuple<A...>> {
  static std::vector<ArgType> get() { return {arg_type_of<A>::value...}; }
};

// Runs `fn` with the read values and turns whatever it gives into an Outcome.
template <class R>
Outcome to_outcome(R&& r) {
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Outcome>)
    return std::forward<R>(r);
  else
    return Outcome(json::Value(std::forward<R>(r)));
}

template <class F, std::size_t... I>
decltype(auto) apply_values(F& fn, const Caller& caller, std::vector<ArgValue>& values, std::index_sequence<I...>) {
  using info = handler_info<F>;
  using args = typename info::args;
  if constexpr (info::with_caller)
    return fn(caller, std::move(std::get<std::tuple_element_t<I, args>>(values[I]))...);
  else
    return fn(std::move(std::get<std::tuple_element_t<I, args>>(values[I]))...);
}

using LogFn = std::function<void(std::string_view line)>;

// Text of a handler's exception; anything but zelto::Error is also a failure
// of the program and goes to the panic log. An Error's causes go to `log`
// (when set) in a "[ipc] <command> failed: <full text>" line. An Error is
// answered in the user's reading (user_text_of): the system's texts in it
// become the program's words, and the detail line (page_error_text).
std::string failure_text(std::string_view command, std::exception_ptr error, const LogFn& log);

template <class F>
Outcome run_plain(F& fn, const Caller& caller, std::vector<ArgValue>& values) {
  using info = handler_info<F>;
  constexpr std::size_t n = std::tuple_size_v<typename info::args>;
  if constexpr (std::is_void_v<typename info::result>) {
    apply_values(fn, caller, values, std::make_index_sequence<n>{});
    return Outcome();
  } else {
    return to_outcome(apply_values(fn, caller, values, std::make_index_sequence<n>{}));
  }
}

template <class F>
net::awaitable<Outcome> run_awaitable(std::shared_ptr<F> fn, Caller caller, std::vector<ArgValue> values) {
  using info = handler_info<F>;
  constexpr std::size_t n = std::tuple_size_v<typename info::args>;
  using R = typename awaitable_value<typename info::result>::type;
  auto task = apply_values(*fn, caller, values, std::make_index_sequence<n>{});
  if constexpr (std::is_void_v<R>) {
    co_await std::move(task);
    co_return Outcome();
  } else {
    R r = co_await std::move(task);
    co_return to_outcome(std::move(r));
  }
}

// The place a row's arguments name: `place` called with copies of them.
template <class P, std::size_t... I>
rt::Place place_of(const P& place, const std::vector<ArgValue>& values, std::index_sequence<I...>) {
  using args = typename handler_info<P>::args;
  return place(std::get<std::tuple_element_t<I, args>>(values[I])...);
}

template <class F>
net::awaitable<Outcome> run_outside(std::shared_ptr<F> fn, rt::Place place, Caller caller, std::vector<ArgValue> values,
                                    std::optional<rt::Duration> silence) {
  auto job = [fn, caller, values = std::move(values)]() mutable { return run_plain(*fn, caller, values); };
  Outcome out = co_await rt::run_outside(std::move(place), std::move(job), silence);
  co_return out;
}

}  // namespace detail

class Dispatcher {
  template <class T>
  struct kind_is_awaitable : std::false_type {};
  template <class T>
  struct kind_is_awaitable<net::awaitable<T>> : std::true_type {};

 public:
  using SyncFn = std::function<Outcome(const Caller&, std::vector<ArgValue>&)>;
  using AsyncFn = std::function<net::awaitable<Outcome>(Caller, std::vector<ArgValue>)>;

  // Sync handlers run on the loop's thread; async tasks on `executor`, their
  // answers posted back to the loop.
  Dispatcher(std::shared_ptr<platform::UiLoop> ui, rt::Executor executor);

  // Where the full text of a failed command's error goes (app.log); called
  // from any thread. Set it before the UI loop runs.
  void set_log(detail::LogFn log) { log_ = std::make_shared<const detail::LogFn>(std::move(log)); }

  template <class F>
  void sync(std::string_view name, F handler) {
    static_assert(!kind_is_awaitable<typename detail::handler_info<F>::result>::value,
                  "a sync handler returns its result, not an awaitable");
    check<F>(name, Runs::sync);
    auto fn = std::make_shared<F>(std::move(handler));
    add(name, SyncFn([fn](const Caller& caller, std::vector<ArgValue>& values) {
          return detail::run_plain(*fn, caller, values);
        }),
        AsyncFn());
  }

  template <class F>
  void async(std::string_view name, F handler) {
    static_assert(kind_is_awaitable<typename detail::handler_info<F>::result>::value,
                  "an async handler returns net::awaitable<R>; use outside() for a plain function");
    check<F>(name, Runs::async);
    auto fn = std::make_shared<F>(std::move(handler));
    add(name, SyncFn(), AsyncFn([fn](Caller caller, std::vector<ArgValue> values) {
          return detail::run_awaitable(fn, std::move(caller), std::move(values));
        }));
  }

  // An async row whose handler is a plain function that waits on the
  // outside world at `place`: a fixed rt::Place, or a function of the row's
  // arguments (without the Caller) that names it without waiting on it. The
  // handler runs on the outside pool; a pool that refuses it answers the
  // page with the refusal's text at once, and with `silence`, a place that
  // has given no sign for that long (the handler's start, or an rt::heard()
  // of its progress) is answered "无法访问…" (the handler runs on to its end
  // unobserved: only for commands that change nothing).
  template <class P, class F>
  void outside(std::string_view name, P place, F handler, std::optional<rt::Duration> silence = std::nullopt) {
    static_assert(!kind_is_awaitable<typename detail::handler_info<F>::result>::value,
                  "an outside handler is a plain function; use async() for an awaitable");
    check<F>(name, Runs::async);
    auto fn = std::make_shared<F>(std::move(handler));
    using Args = typename detail::handler_info<F>::args;
    std::function<rt::Place(const std::vector<ArgValue>&)> where;
    if constexpr (std::is_same_v<P, rt::Place>) {
      where = [place](const std::vector<ArgValue>&) { return place; };
    } else {
      static_assert(std::is_same_v<typename detail::handler_info<P>::args, Args>,
                    "the place of an outside row is a function of the row's arguments");
      where = [place](const std::vector<ArgValue>& values) {
        return detail::place_of(place, values, std::make_index_sequence<std::tuple_size_v<Args>>{});
      };
    }
    add(name, SyncFn(), AsyncFn([fn, where, silence](Caller caller, std::vector<ArgValue> values) {
          rt::Place at = where(values);
          return detail::run_outside(fn, std::move(at), std::move(caller), std::move(values), silence);
        }));
  }

  // Handles one call on the UI thread and answers it exactly once: a sync
  // command before this returns, an async one from its task. A name that is
  // in no row is answered "Command <name> not found" and gives false.
  bool dispatch_command(Call call);

  bool has_handler(std::string_view name) const;
  // Rows of the command table that no handler was registered for, in table
  // order: after the program's wiring this is empty.
  std::vector<std::string> rows_without_handler() const;

 private:
  template <class F>
  void check(std::string_view name, Runs kind) {
    const CommandSpec* spec = find_command(name);
    if (!spec) throw std::logic_error("no command " + std::string(name) + " in the command table");
    if (spec->runs != kind)
      throw std::logic_error("command " + std::string(name) + " runs " +
                             (spec->runs == Runs::sync ? "sync" : "async") + "; registered the other way");
    using info = detail::handler_info<F>;
    std::vector<ArgType> have = detail::arg_types<typename info::args>::get();
    std::vector<ArgType> want;
    for (const ArgSpec& a : spec->args) want.push_back(a.type);
    if (have != want)
      throw std::logic_error("handler of " + std::string(name) + " does not take the row's arguments");
  }
  void add(std::string_view name, SyncFn sync, AsyncFn async);

  struct Entry {
    SyncFn sync;
    AsyncFn async;
  };
  std::shared_ptr<platform::UiLoop> ui_;
  rt::Executor executor_;
  std::shared_ptr<const detail::LogFn> log_ = std::make_shared<const detail::LogFn>();
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> handlers_;
};

}  // namespace zelto::app::ipc
