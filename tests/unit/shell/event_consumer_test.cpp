// The program's handling of engine events: log lines, automatic pairing
// answers and the send queue's side.
#include "core/shell/event_consumer.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_queue_engine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/shell/shell_fixture.hpp"

using namespace zelto;
using namespace zelto::shell;
using zelto::shell::testing::StderrCapture;
using zelto::test::LogLines;
using zelto::test::TempDir;

namespace {

// Each test gets an empty send queue stored in its own TempDir. The hooks record drain starts and
// pairing answers in vectors instead of acting on them, and log lines go to log.
class ConsumerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  LogLines log;
  std::vector<std::string> drains;
  std::vector<std::pair<std::uint64_t, bool>> answers;
  // Declared after tmp and log because members initialise in order: the queue is loaded from the
  // one and logs to the other.
  std::shared_ptr<files::SendQueue> queue = files::load_send_queue(tmp.path(), {log.sink(), nullptr});

  // Builds fresh hooks per call; the default empty env leaves every variable absent, so no
  // automatic pairing answer is given.
  EventConsumerHooks hooks(std::map<std::string, std::string> env = {}) {
    EventConsumerHooks h;
    h.queue = queue;
    h.start_drain = [this](const std::string& peer) { drains.push_back(peer); };
    h.answer_pair = [this](std::uint64_t req, bool accept) { answers.emplace_back(req, accept); };
    h.env = env_table(std::move(env));
    h.log = log.sink();
    return h;
  }

  // Enqueues one item per entry, with a path made distinct by the current item count. It then
  // marks items 0 to n−1 as sending with the given transfer id, which assumes the queue started
  // empty. The log is cleared so the enqueue lines do not show up in the checks.
  void sending(std::vector<std::pair<std::string, std::optional<std::string>>> entries) {
    for (auto& [peer, transfer] : entries)
      files::enqueue_send(*queue, {{peer, peer}}, {"/f/" + peer + std::to_string(queue->items().size())},
                          std::nullopt);
    queue->state.with([&](files::QueueState& s) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        s.items[i].status = "sending";
        s.items[i].transfer = entries[i].second;
      }
    });
    log.clear();
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // An item reads as its status, followed by ":" and the transfer id when there is one, e.g.
    // "sending:t2" or plain "queued".
    for (const auto& p : queue->items()) out.push_back(p.status + (p.transfer ? ":" + *p.transfer : ""));
    return out;
  }
};

}  // namespace

TEST_F(ConsumerTest, LogLinesOfConnectionsAndPairing) {
  struct Case {
    Event event;
    const char* line;
  } cases[] = {
      {ev::PeerConnected{"ab12", "Pixel 8", "127.0.0.1:40000"}, "[peer] connected Pixel 8 127.0.0.1:40000 (ab12)"},
      {ev::PeerDisconnected{"ab12"}, "[peer] disconnected ab12"},
      {ev::PairRequest{7, "Pixel 8", "android", "123456"}, "[pair] request req=7 from Pixel 8 (android) code=123456"},
      {ev::Paired{"ab12", "Pixel 8"}, "[pair] paired Pixel 8 (ab12)"},
      {ev::PairFailed{"code rejected"}, "[pair] failed: code rejected"},
  };
  // Each event yields exactly one log line; the log is cleared per case so lines from earlier
  // events do not pile up.
  for (const auto& c : cases) {
    log.clear();
    consume_engine_event(c.event, hooks());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{c.line}));
  }
  EXPECT_TRUE(answers.empty()) << "no automatic answer without ZORVIK_AUTO_ACCEPT_PAIR";
}

TEST_F(ConsumerTest, AutoAcceptAnswersCodePairingsWhenTheVariableIsPresent) {
  // Both the empty value and "1" trigger the answer: only the variable's presence counts.
  for (const char* value : {"", "1"}) {
    answers.clear();
    log.clear();
    consume_engine_event(ev::PairRequest{9, "PC", "windows", "000111"}, hooks({{"ZORVIK_AUTO_ACCEPT_PAIR", value}}));
    EXPECT_EQ(answers, (std::vector<std::pair<std::uint64_t, bool>>{{9, true}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[pair] request req=9 from PC (windows) code=000111",
                                                     "[pair] auto accepted"}));
  }
}

TEST_F(ConsumerTest, AConnectionStartsADrainForThatDevice) {
  consume_engine_event(ev::PeerConnected{"p1", "Phone", "127.0.0.1:1"}, hooks());
  // The drain is started for the peer's id, not its name.
  EXPECT_EQ(drains, (std::vector<std::string>{"p1"}));
}

TEST_F(ConsumerTest, ADisconnectionPutsThatDevicesSendingEntriesBackBeforeItsLine) {
  sending({{"p1", "t1"}, {"p2", "t2"}, {"p1", std::nullopt}});
  consume_engine_event(ev::PeerDisconnected{"p1"}, hooks());
  // Both p1 entries, with and without a transfer, go back to queued with the transfer cleared,
  // while p2's entry stays sending.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "sending:t2", "queued"}));
  // The change is also saved: the queue file decodes to the same items as the queue in memory.
  EXPECT_EQ(files::decode_send_queue(test::read_file(tmp / files::SEND_QUEUE_FILE)).items, queue->items());
}

TEST_F(ConsumerTest, FileEventsMoveQueueEntries) {
  sending({{"p1", "t1"}, {"p1", "t2"}});
  consume_engine_event(ev::FileDone{"t1", "a.png", std::nullopt, false}, hooks());
  consume_engine_event(ev::FileFailed{"t2", "b.png", "peer disconnected"}, hooks());
  // t1 is delivered and leaves the queue, while t2 failed and returns to queued for a retry, so
  // one queued item remains.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"queued"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[send] queued file delivered: a.png",
                                                   "[send] queued file failed, will retry: b.png: peer disconnected"}));
}

TEST_F(ConsumerTest, AReceivedFileNeverTouchesTheQueue) {
  sending({{"p1", "t1"}});
  // Although t1 matches a sending item, a FileDone flagged true leaves the queue alone and logs
  // nothing.
  consume_engine_event(ev::FileDone{"t1", "in.png", std::string("/dl/in.png"), true}, hooks());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"sending:t1"}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(PairUri, PrintedOnStandardErrorOnlyWhenAsked) {
  for (auto [env, printed] : {std::pair<std::map<std::string, std::string>, bool>{{}, false},
                              {{{"ZORVIK_PRINT_PAIR_URI", ""}}, true},
                              {{{"ZORVIK_PRINT_PAIR_URI", "yes"}}, true}}) {
    int issued = 0;
    StderrCapture err;
    // The callback that produces the uri runs only when the uri is printed, as the issued counter
    // shows; an empty value counts as asking.
    print_pair_uri_if_asked(env_table(env), [&] {
      ++issued;
      return std::string("zelto://pair?t=secret");
    });
    EXPECT_EQ(err.text(), printed ? "[pair] uri zelto://pair?t=secret\n" : "");
    EXPECT_EQ(issued, printed ? 1 : 0) << "no token is issued unless asked";
  }
}
