// Floods from one paired device against the program's start of the engine: a
// device that sends PNG bombs or thousands of snippet records delays only
// itself. A clip text from another device reaches the clipboard meanwhile,
// and what waits behind the flood is bounded, the rest dropped and counted.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "app/start_engine.hpp"
#include "core/crypto/hash.hpp"
#include "core/snippet_sync/commands.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/peer/scripted_peer.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

namespace {

constexpr int FLOOD_IMAGES = 20;
constexpr int FLOOD_SNIPPETS = 3000;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An 8000 x 8000 grey PNG of zeros: small on the wire, 64 million pixels to decode.
const PngBytes& png_bomb() {
  static const PngBytes png = build_png(8000, 8000, 8, GREY, PngBytes(std::size_t(8000) * 8000, 0));
  return png;
}

class PeerFlood : public ::testing::Test {
 protected:
  // Starts the engine with the clipboard side; `on_event` gets the other events.
  void start(std::function<void(Event)> on_event, std::function<void(rt::Limits&)> limits = {}) {
    app::StartOptions o;
    o.engine.bind_address = "127.0.0.1";
    o.engine.port = 0;
    o.engine.data_dir = dir / "data";
    o.engine.start_dialer = false;
    // Decoding under the sanitizers is slow: the flooding session must not idle out meanwhile.
    o.engine.timings.idle = std::chrono::minutes(10);
    o.engine.limits.drop_log_period = 200ms;
    if (limits) limits(o.engine.limits);
    o.engine.diagnostics = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      diagnostics.push_back(line);
    };
    o.queue = files::load_send_queue(dir / "data", files::SendQueueOptions{[](std::string_view) {}, nullptr});
    o.watcher.folders = [] { return std::vector<std::filesystem::path>{}; };
    o.log = [](std::string_view) {};
    o.start_clipboard = fake->starter();
    o.on_event = std::move(on_event);
    runtime.start();
    started = app::start_engine(runtime, std::move(o));
  }

  std::unique_ptr<ScriptedPeer> connect(const std::string& name, const std::string& platform) {
    PeerIdentity id = PeerIdentity::fresh(name, platform);
    started.engine->config.with([&](Config& c) {
      upsert_peer(c, id.peer_record());
      save_config(c);
    });
    auto peer = std::make_unique<ScriptedPeer>(id);
    const std::size_t before = connected_peers(*started.engine).size();
    peer->connect(started.engine->port);
    peer->client_handshake();
    EXPECT_TRUE(eventually([&] { return connected_peers(*started.engine).size() > before; }, 30s));
    return peer;
  }

  // The sum of the counts of "<what>" in the drop lines about `peer`.
  std::uint64_t dropped(const std::string& peer, const std::string& what) {
    std::lock_guard lock(mutex);
    const std::regex count("([0-9]+) " + what + "s?\\b");
    std::uint64_t sum = 0;
    for (const auto& line : diagnostics) {
      if (line.find("dropped") == std::string::npos || line.find("from " + peer) == std::string::npos) continue;
      for (std::sregex_iterator it(line.begin(), line.end(), count), end; it != end; ++it)
        sum += std::stoull((*it)[1].str());
    }
    return sum;
  }

  std::string all_diagnostics() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : diagnostics) out += l + "\n";
    return out;
  }

  // Positions of the clipboard write requests: texts by value, images as "<image>".
  std::vector<std::string> requested() {
    std::vector<std::string> out;
    for (const auto& w : fake->requests()) out.push_back(w.kind == ports::ClipWrite::Kind::Text ? w.text : "<image>");
    return out;
  }

  // Ends the runtime's threads before what they use goes away, also when a test stops early.
  struct Stop {
    rt::Runtime& runtime;
    ~Stop() {
      runtime.stop();
      runtime.join();
    }
  };

  TempDir dir;
  std::shared_ptr<platform::FakeClipboard> fake = platform::FakeClipboard::create();
  std::mutex mutex;
  std::vector<std::string> diagnostics;
  rt::Runtime runtime;
  app::Started started;
};

// Sends the PNG as a clip.image with its chunks and end, under its own id.
void send_image(ScriptedPeer& p, const PngBytes& png, const std::string& id) {
  const std::string digest = crypto::sha256_hex(png);
  p.send(json::Value{{"t", "clip.image"}, {"id", id}, {"hash", digest}, {"mime", "image/png"}, {"size", png.size()}});
  std::uint64_t seq = 0;
  for (std::size_t at = 0; at < png.size(); at += 262144, ++seq) {
    const std::size_t n = std::min<std::size_t>(262144, png.size() - at);
    p.send(json::Value{{"t", "chunk"}, {"id", id}, {"seq", seq}},
           crypto::Bytes(png.begin() + static_cast<std::ptrdiff_t>(at), png.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  p.send(json::Value{{"t", "end"}, {"id", id}, {"sha256", digest}});
}

}  // namespace

TEST_F(PeerFlood, AClipTextOvertakesAnotherDevicesImageBombs) {
  const PngBytes& bomb = png_bomb();
  Stop stop{runtime};
  start(nullptr);
  auto flooder = connect("Flooding phone", "android");
  auto other = connect("Pixel", "android");

  for (int i = 0; i < FLOOD_IMAGES; ++i) send_image(*flooder, bomb, "bomb" + std::to_string(i));
  other->send(clip_text_message("typed on the other phone", "t1"));

  // The text lands while the flood is still being worked through.
  ASSERT_TRUE(eventually([&] {
    auto r = requested();
    return std::find(r.begin(), r.end(), "typed on the other phone") != r.end();
  }, 60s));
  const std::string id = flooder->identity().id;
  // Every image of the flood was either handled (written to the clipboard) or dropped and counted.
  ASSERT_TRUE(eventually([&] {
    auto r = requested();
    return std::count(r.begin(), r.end(), "<image>") + dropped(id, "clip image") == FLOOD_IMAGES;
  }, 240s)) << "handled " << std::count(requested().begin(), requested().end(), "<image>") << ", dropped "
            << dropped(id, "clip image");

  auto r = requested();
  const auto text_at = std::find(r.begin(), r.end(), "typed on the other phone") - r.begin();
  const auto last_image_at = std::find(r.rbegin(), r.rend(), "<image>").base() - r.begin() - 1;
  EXPECT_LT(text_at, last_image_at) << "the text waited for the whole flood";
  // What waited was bounded: one image decoded at a time and two waiting, the rest dropped.
  EXPECT_GT(dropped(id, "clip image"), 0u);
  EXPECT_EQ(dropped(other->identity().id, "clip"), 0u);
  EXPECT_EQ(clip::history_snapshot(*started.clip)[0].kind, clip::KIND_IMAGE);
  auto history = clip::history_snapshot(*started.clip);
  EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                          [](const clip::HistoryItem& h) { return h.text == "typed on the other phone"; }));
}

TEST_F(PeerFlood, AClipTextOvertakesAnotherDevicesSnippetFlood) {
  std::shared_ptr<snippets::SnippetStore> store = snippets::open_snippet_store(dir / "store");
  std::vector<std::string> mine;
  for (const char* text : {"home address", "work mail", "phone number"}) {
    mine.push_back(snippets::save_snippet(*store, std::nullopt, "", text, false).id);
  }
  std::atomic<int> merged{0};
  std::atomic<bool> first_merge_saw_the_text{false};
  snippets::SnippetHooks hooks;
  hooks.log = [](std::string_view) {};
  // The forwarder's part, the first merge held until the other device's text
  // is on the clipboard (or a minute): handled in one line, it would never be.
  auto on_event = [&, hooks](Event e) {
    auto* sync = std::get_if<ev::SnippetSync>(&e);
    if (!sync) return;
    if (merged == 0) first_merge_saw_the_text = fake->wait_for_writes(1, 60s);
    snippets::forward_snippet_sync(*store, *started.engine, hooks, *sync);
    ++merged;
  };
  Stop stop{runtime};
  start(on_event, [](rt::Limits& l) { l.waiting_snippets_per_session = 64; });
  auto pc = connect("Flooding PC", "windows");
  auto phone = connect("Pixel", "android");

  const std::uint64_t t = snippets::system_now_ms();
  for (int i = 0; i < FLOOD_SNIPPETS; ++i) {
    const Snippet s{"flood" + std::to_string(i), "pinned", "spam", true, t, t, 1, false, std::nullopt};
    pc->send(json::Value{{"t", "snippet.sync"}, {"snippet", snippet_to_value(s)}});
  }
  phone->send(clip_text_message("typed on the phone", "t1"));

  ASSERT_TRUE(fake->wait_for_writes(1, 60s));
  EXPECT_EQ(fake->writes()[0], ports::ClipWrite::from_text("typed on the phone"));
  const std::string id = pc->identity().id;
  ASSERT_TRUE(eventually([&] { return merged + dropped(id, "snippet record") == FLOOD_SNIPPETS; }, 240s))
      << "merged " << merged << ", dropped " << dropped(id, "snippet record") << "\n" << all_diagnostics();
  EXPECT_TRUE(first_merge_saw_the_text);
  EXPECT_GT(dropped(id, "snippet record"), 0u);
  // The user's snippets are still there, and the store within its limit.
  for (const std::string& m : mine) EXPECT_TRUE(snippets::find_snippet(*store, m)) << m;
  EXPECT_LE(snippets::list_snippets(*store).size(), snippets::MAX_SNIPPETS);
}
