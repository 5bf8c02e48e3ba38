#pragma once
// The clip flow over a real engine on loopback: a clip state with a fake
// clipboard and fake clocks, scripted peers as phones, PCs and the
// file-browsing companion app.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/clip/flow.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "tests/loopback/engine/transfer_fixture.hpp"
#include "tests/support/peer/peer_messages.hpp"
#include "tests/support/png_builder.hpp"

namespace zelto::test {

class ClipFlowTest : public TransferTest {
 protected:
  // Recording a 20 MiB image is slow under the sanitizers: sessions must not idle out meanwhile.
  ClipFlowTest() : TransferTest([](EngineOptions& o) { o.timings.idle = std::chrono::minutes(5); }) {
    rt::Clocks clocks;
    clocks.wall = wall;
    clocks.steady = steady;
    clip = std::make_shared<clip::ClipSync>(h.engine, h.dir / "clip-history", [this] { ++announced; }, clocks);
    fake->starter()(clip::clipboard_change_callback(clip, h.runtime.pool_executor()));
    clip->clipboard.set(fake->handle());
  }

  void pause_for(std::chrono::minutes m) { clip->pause->set_paused_until(steady->now() + m); }

  // The pause and the settings the sync gate reads.
  void set_gate(bool paused, bool send_to_phone, bool sync_text, bool sync_images = true) {
    if (paused) pause_for(std::chrono::minutes(10));
    else clip->pause->set_paused_until(std::nullopt);
    h.set_settings([&](Settings& s) {
      s.send_to_phone = send_to_phone;
      s.sync_text = sync_text;
      s.sync_images = sync_images;
    });
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& it : clip::history_snapshot(*clip)) out.push_back(it.kind == clip::KIND_IMAGE ? "<image>" : it.text);
    return out;
  }

  // The texts the fake clipboard was asked to write, in order.
  std::vector<std::string> written_texts() const {
    std::vector<std::string> out;
    for (const auto& w : fake->writes()) out.push_back(w.kind == ports::ClipWrite::Kind::Text ? w.text : "<image>");
    return out;
  }

  // The payload of the next clip.text the peer gets.
  static std::string next_text(ScriptedPeer& p) {
    WireMessage m = p.expect("clip.text");
    return std::string(m.payload.begin(), m.payload.end());
  }

  // The bytes of the next clip.image the peer gets, chunks joined.
  static crypto::Bytes next_image(ScriptedPeer& p) {
    WireMessage head = p.expect("clip.image");
    crypto::Bytes joined;
    for (;;) {
      WireMessage m = p.recv();
      if (proto::message_kind(m) == "end") break;
      joined.insert(joined.end(), m.payload.begin(), m.payload.end());
    }
    EXPECT_EQ(joined.size(), head.header["size"].get<std::uint64_t>());
    return joined;
  }

  // A clip.text sent by the peer, as the engine reports it.
  ClipContent receive_text(ScriptedPeer& p, const std::string& text) {
    p.send(clip_text_message(text));
    return h.wait_event<ev::Clip>().content;
  }

  // Sends the PNG as a clip.image with its chunks and end, as a phone does.
  static void send_image(ScriptedPeer& p, const PngBytes& png) {
    const std::string id = "img" + std::to_string(png.size());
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

  static bool wait_until(const std::function<bool()>& done, Millis limit = Millis(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(Millis(10));
    }
    return true;
  }

  static constexpr Millis QUIET{300};

  std::shared_ptr<rt::FakeWallClock> wall = std::make_shared<rt::FakeWallClock>(1'700'000'000'000);
  std::shared_ptr<rt::FakeSteadyClock> steady = std::make_shared<rt::FakeSteadyClock>();
  std::shared_ptr<platform::FakeClipboard> fake = platform::FakeClipboard::create();
  std::shared_ptr<clip::ClipSync> clip;
  std::atomic<int> announced{0};
};

}  // namespace zelto::test
