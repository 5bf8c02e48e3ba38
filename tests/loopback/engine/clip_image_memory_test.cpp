// Memory held for clip images that a peer starts and never finishes: only the
// images a session keeps open may hold memory; the dropped ones give theirs
// back. The sending phone is the independent Python peer, in a process of its
// own, so what is measured is this process: the engine.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/engine/receive.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/peer/peer_identity.hpp"
#include "tests/support/python_peer.hpp"
#include "tests/support/resident_memory.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;

TEST(ClipImageMemory, UnfinishedImagesHoldNoMoreThanTheOnesKeptOpen) {
  if (!python_peer_ready()) GTEST_SKIP() << "python3-cryptography is not installed";
  EngineHarness h;
  ASSERT_EQ(h.engine->options.limits.open_clip_images_per_session, 2u);
  PeerIdentity phone = PeerIdentity::fresh("Py Phone", "android");
  h.add_peer(phone);
  const std::string identity = (h.dir / "phone.json").string();
  save_identity(identity, IdentityFile{phone, std::nullopt});

  // Six images of the largest size, none of them ended, then a text: once the
  // text is reported, every chunk before it has been handled.
  const std::string image = (h.dir / "image.png").string();
  {
    std::string bytes(MAX_CLIP_IMAGE, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(image, bytes);
  }
  std::string script;
  for (int i = 0; i < 6; ++i) script += R"({"op":"send_image","unfinished":true,"path":")" + image + "\"}\n";
  script += R"({"op":"send_text","text":"after the images"})" "\n" R"({"op":"sleep","seconds":60})" "\n";
  const std::string script_file = (h.dir / "script.jsonl").string();
  write_file(script_file, script);

  const double before = resident_mib();
  ChildProcess peer({PYTHON, PEER_SCRIPT, "session", "--identity", identity, "--port", std::to_string(h.port()),
                     "--script", script_file, "--timeout", "120"});
  auto clip = h.wait_event<ev::Clip>(120000ms);
  EXPECT_EQ(clip.content.text, "after the images");
  const double grown = resident_mib() - before;
  // Two open images of 20 MiB each, and room for the session and for the
  // sanitizers' own bookkeeping (about 60 MiB in all when built with them;
  // the six images held or their freed memory kept would be 120 MiB or more).
  EXPECT_LT(grown, 2 * 20 + 32) << "resident memory grew by " << grown << " MiB";
  RecordProperty("grown_mib", std::to_string(grown));
}
