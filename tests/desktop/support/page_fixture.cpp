#include "tests/desktop/support/page_fixture.hpp"

#include <gtk/gtk.h>

#include "core/util/error.hpp"
#include "platform/web_assets.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

namespace fs = std::filesystem;

namespace {
// The pages are read from the source tree at ZELTO_SOURCE_DIR, not installed.
const fs::path PAGES = fs::path(ZELTO_SOURCE_DIR) / "tests" / "desktop" / "pages";
}

platform::linux_desktop::AssetLookup test_page_assets() {
  // Each lookup walks the whole folder and compares the path relative to PAGES with forward
  // slashes, so "modules/main.js" finds the file in the modules sub-folder.
  return [](const std::string& name) -> std::optional<std::string> {
    for (const auto& entry : fs::recursive_directory_iterator(PAGES))
      if (entry.is_regular_file() && entry.path().lexically_relative(PAGES).generic_string() == name)
        return read_file(entry.path());
    return std::nullopt;
  };
}

std::string test_bridge_script() { return read_file(PAGES / "bridge.js"); }

namespace {

platform::linux_desktop::AssetLookup program_page_assets() {
  return [](const std::string& name) -> std::optional<std::string> {
    auto asset = platform::find_web_asset(name);
    if (!asset) return std::nullopt;
    // The embedded bytes are copied into the returned string.
    return std::string(asset->bytes);
  };
}

}  // namespace

PageFixture::PageFixture(std::string data_folder, std::chrono::milliseconds later_delay, Pages pages)
    : later_delay_(later_delay) {
  platform::linux_desktop::WebWindowOptions options;
  if (pages == Pages::program) {
    options.assets = program_page_assets();
    options.bridge_script = std::string(platform::find_web_asset("bridge.js")->bytes);
  } else {
    options.assets = test_page_assets();
    options.bridge_script = test_bridge_script();
  }
  options.data_folder = std::move(data_folder);
  // Every callback captures this, so the shell must not outlive the fixture, and the destructor
  // resets shell_ itself.
  options.log = [this](const std::string& line) { log_lines_.push_back(line); };
  shell_ = platform::linux_desktop::make_web_windows(std::move(options));
  platform::WindowShell::Handlers handlers;
  handlers.on_frame = [this](const std::string& label, const std::string& frame) { on_frame(label, frame); };
  handlers.on_close_requested = [this](const std::string& label) {
    close_requests_.push_back(label);
    // The window closes or stays according to allow_close when the request arrives.
    return allow_close;
  };
  handlers.on_destroyed = [this](const std::string& label) { destroyed_.push_back(label); };
  handlers.on_placed = [this](const std::string& label, const platform::WindowPlace& place) {
    placed_.emplace_back(label, place);
  };
  shell_->set_handlers(std::move(handlers));
}

PageFixture::~PageFixture() {
  // Joining first means no worker can still post. Pumping then runs the posted replies, which
  // capture this, while the fixture is still whole, for at most 5 s.
  for (std::thread& t : workers_) t.join();
  pump_until([&] { return *pending_ == 0; }, std::chrono::seconds(5));
  shell_.reset();
  // Turns the loop briefly so the shell's teardown callbacks run before the members go away.
  pump_for(std::chrono::milliseconds(50));
}

platform::WindowSpec PageFixture::spec(const std::string& label, const std::string& page) {
  platform::WindowSpec spec;
  spec.label = label;
  spec.page = page;
  spec.title = "Zelto test " + label;
  spec.width = 640;
  spec.height = 480;
  spec.min_width = 320;
  spec.min_height = 240;
  spec.framed = false;
  return spec;
}

void PageFixture::open(const platform::WindowSpec& spec) {
  if (auto error = shell_->create(spec)) throw Error("create: " + *error);
}

void PageFixture::open(const std::string& label, const std::string& page, bool framed,
                       bool release_page_when_hidden, std::chrono::milliseconds release_page_after) {
  platform::WindowSpec s = spec(label, page);
  s.framed = framed;
  s.release_page_when_hidden = release_page_when_hidden;
  s.release_page_after = release_page_after;
  open(s);
}

json::Value PageFixture::report(std::size_t n, std::chrono::milliseconds limit) {
  // n counts from 1: report(1) waits for the first report and returns reports_[0].
  if (!pump_until([&] { return reports_.size() >= n; }, limit))
    throw Error("report " + std::to_string(n) + " did not come; commands so far: " + std::to_string(commands_.size()));
  return reports_[n - 1];
}

void PageFixture::reply(const std::string& label, std::uint64_t id, bool ok, const json::Value& value) {
  json::Value frame = {{"k", "reply"}, {"id", id}, {"ok", ok}};
  // A failure such as id 7 gives {"k":"reply","id":7,"ok":false,"error":...}.
  frame[ok ? "value" : "error"] = value;
  shell_->send_frame(label, frame.dump());
}

void PageFixture::on_frame(const std::string& label, const std::string& text) {
  json::Value frame = json::parse(text);
  // Only invoke frames are expected from a page; anything else throws.
  if (frame["k"] != "invoke") throw Error("unexpected frame " + text);
  const std::string cmd = frame["cmd"].get<std::string>();
  const std::uint64_t id = frame["id"].get<std::uint64_t>();
  commands_.push_back(cmd);
  if (cmd == "echo") {
    reply(label, id, true, frame["args"]);
  } else if (cmd == "fail") {
    reply(label, id, false, "失败：boom");
  } else if (cmd == "target") {
    reply(label, id, true, target);
  } else if (cmd == "state") {
    reply(label, id, true, state);
  } else if (cmd == "report") {
    reports_.push_back(frame["args"]);
    reply(label, id, true, nullptr);
  } else if (cmd == "later") {
    // The reply is n * 21: n = 2 answers 42 after later_delay_.
    const auto n = frame["args"]["n"].get<int>();
    ++*pending_;
    // The post holds only a weak pointer, so a reply that arrives after the shell is gone does
    // nothing. The pending count still drops, through its own shared pointer.
    std::weak_ptr<platform::WindowShell> weak = shell_;
    workers_.emplace_back([this, weak, label, id, n, pending = pending_] {
      std::this_thread::sleep_for(later_delay_);
      ui_.post([this, weak, label, id, n, pending] {
        if (auto shell = weak.lock()) {
          // The shell exists but the window has closed: the reply is counted as late and still
          // sent.
          if (!shell->exists(label)) ++late_replies_;
          reply(label, id, true, n * 21);
        }
        --*pending;
      });
    });
  } else {
    // Unknown commands fail with their name, e.g. "Command foo not found".
    reply(label, id, false, "Command " + cmd + " not found");
  }
}

}  // namespace zelto::test
