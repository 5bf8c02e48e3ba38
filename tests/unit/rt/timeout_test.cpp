/*
 * Checks that with_timeout passes a wrapped coroutine's value or error through unchanged, turns an
 * expired limit into TimeoutError, and cancels the inner operation rather than leaving it pending.
 * It also checks a lower bound for sleep_for. Socket cases run read_some on the server end of a
 * TcpPair and store the read's final error code in a shared error_code. That code outlives the
 * coroutine, so the test can inspect it after run_to_end returns. limited_read and outcome_of turn
 * each outcome into a string, so a test compares one value per run.
 */
#include "core/rt/spawn.hpp"
#include "core/rt/timeout.hpp"
#include "tests/unit/rt/rt_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace zelto;
using namespace zelto::rt;
using namespace zelto::rt::testing;

namespace {

using Socket = std::shared_ptr<net::ip::tcp::socket>;

// Reads what is there (at least one byte); records how the read ended.
net::awaitable<std::string> read_some(Socket socket, std::shared_ptr<boost::system::error_code> ended) {
  // At most 64 bytes are read per call; the resize below trims the buffer to the count received,
  // so "hello" comes back as five characters.
  std::string buf(64, '\0');
  boost::system::error_code ec;
  auto n = co_await socket->async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
  *ended = ec;
  // ended is written before this throw, so a cancelled read still leaves operation_aborted where
  // the test can see it after the coroutine is gone.
  if (ec) throw boost::system::system_error(ec);
  buf.resize(n);
  co_return buf;
}

// The outcome of one limited read, as text.
net::awaitable<std::string> limited_read(Socket socket, std::shared_ptr<boost::system::error_code> ended,
                                         Duration limit) {
  // Only TimeoutError becomes text here; any other failure, such as a socket error, still leaves
  // the coroutine as an exception.
  try {
    co_return co_await with_timeout(read_some(socket, ended), limit);
  } catch (const TimeoutError& e) {
    co_return std::string("error: ") + e.what();
  }
}

// Members initialise in declaration order: ctx must exist before pair is built on it, and server
// takes over pair.server, leaving pair.client as the end the tests write into.
struct Link {
  net::io_context ctx;
  TcpPair pair{ctx};
  Socket server = std::make_shared<net::ip::tcp::socket>(std::move(pair.server));
  std::shared_ptr<boost::system::error_code> ended = std::make_shared<boost::system::error_code>();
};

}  // namespace

TEST(WithTimeout, CancelsASocketReadThatNeverCompletes) {
  Link link;
  EXPECT_EQ(run_to_end(link.ctx, limited_read(link.server, link.ended, 20ms)), "error: timed out");
  // The read was cancelled, not left pending: it ended, and a byte sent now
  // goes to the next read instead of a forgotten one.
  EXPECT_EQ(*link.ended, net::error::operation_aborted);
  net::write(link.pair.client, net::buffer("x", 1));
  // The byte is already waiting, so this read ends with it; with kHang as the limit, only the
  // read's own completion can end it.
  EXPECT_EQ(run_to_end(link.ctx, limited_read(link.server, link.ended, kHang)), "x");
}

TEST(WithTimeout, ReturnsAReadThatCompletesInTime) {
  Link link;
  // The bytes are written before the context runs, so they are there at once; the read completes
  // without an error and ended stays false.
  net::write(link.pair.client, net::buffer("hello", 5));
  EXPECT_EQ(run_to_end(link.ctx, limited_read(link.server, link.ended, kHang)), "hello");
  EXPECT_FALSE(*link.ended);
}

namespace {

net::awaitable<int> fails_with(std::string text) {
  // The sleep makes the error arrive after the coroutine has suspended once, not on its first run.
  co_await sleep_for(1ms);
  throw Error(text);
}

net::awaitable<std::string> outcome_of(net::awaitable<int> op, Duration limit) {
  // TimeoutError is also an Error, as a test below shows, so it must be caught first or a time-out
  // would read as "Error: timed out".
  try {
    int v = co_await with_timeout(std::move(op), limit);
    co_return std::to_string(v);
  } catch (const TimeoutError&) {
    co_return "TimeoutError";
  } catch (const Error& e) {
    co_return std::string("Error: ") + e.what();
  }
}

net::awaitable<int> value_after(Duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

net::awaitable<std::string> void_outcome(Duration sleep, Duration limit) {
  // Only Error is caught, and TimeoutError is one, so an expired limit comes back as its message
  // "timed out".
  try {
    co_await with_timeout(sleep_for(sleep), limit);
    co_return "done";
  } catch (const Error& e) {
    co_return e.what();
  }
}

}  // namespace

TEST(WithTimeout, ResultOrErrorOfTheOperationComesThroughUnchanged) {
  net::io_context ctx;
  EXPECT_EQ(run_to_end(ctx, outcome_of(value_after(1ms, 7), kHang)), "7");
  EXPECT_EQ(run_to_end(ctx, outcome_of(fails_with("bad frame"), kHang)), "Error: bad frame");
  // A 1h operation against a 5ms limit: the limit expires first and the result is the time-out.
  EXPECT_EQ(run_to_end(ctx, outcome_of(value_after(1h, 7), 5ms)), "TimeoutError");
  EXPECT_EQ(run_to_end(ctx, void_outcome(1ms, kHang)), "done");
  EXPECT_EQ(run_to_end(ctx, void_outcome(1h, 5ms)), "timed out");
}

TEST(WithTimeout, TimeoutErrorIsAnError) {
  TimeoutError e;
  const Error& as_error = e;
  EXPECT_STREQ(as_error.what(), "timed out");
  EXPECT_EQ(as_error.full_text(), "timed out");
}

namespace {

net::awaitable<void> read_with_long_limit(Socket socket, std::shared_ptr<boost::system::error_code> ended) {
  co_await with_timeout(read_some(socket, ended), 1h);
}

}  // namespace

// Aborting the task cancels the operation inside the limit; that is a
// cancellation, not a time-out, and not a panic.
TEST(WithTimeout, AbortReachesTheInnerOperation) {
  PanicLines panics;
  Link link;
  auto task = spawn(link.ctx.get_executor(), read_with_long_limit(link.server, link.ended), "reader");
  // poll runs only handlers that are already ready, so the task starts its read and waits on it
  // before abort is called.
  link.ctx.poll();
  task.abort();
  // run then handles the cancellation and returns once no work is left.
  link.ctx.run();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(*link.ended, net::error::operation_aborted);
  EXPECT_TRUE(panics.lines().empty());
}

namespace {
net::awaitable<Duration> timed_sleep(Duration d) {
  // steady_clock is monotonic, so a change to the wall clock cannot shorten the measured time.
  auto start = std::chrono::steady_clock::now();
  co_await sleep_for(d);
  co_return std::chrono::steady_clock::now() - start;
}
}  // namespace

TEST(SleepFor, WaitsAtLeastTheDuration) {
  net::io_context ctx;
  // Only a lower bound is checked, since scheduling may make the sleep last longer than asked.
  EXPECT_GE(run_to_end(ctx, timed_sleep(5ms)), 5ms);
}
