// The quick panel's window and commands on the desktop fakes: the panel shown
// without the keyboard and hidden by the next toggle, the chosen history item
// or snippet put on the clipboard and pasted into the remembered window (or
// only copied), and the commands' error texts.
#include <chrono>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "app/desktop/windows.hpp"
#include "app/quick/quick_commands.hpp"
#include "core/clip/flow.hpp"
#include "core/snippets/store.hpp"
#include "tests/app/shell_app_fixture.hpp"

namespace zelto::app::testing {

namespace {

using platform::fake::FakeNativeWindow;
// Two fake window ids. The fixture registers both and puts EDITOR in front, so EDITOR is the
// window an opened panel remembers unless a test changes the front.
constexpr platform::NativeWindow EDITOR = 0x101, OTHER = 0x202;

// Builds on ShellApp with clipboard history, a snippet store and the quick commands wired in.
// Copying, sleeping and logging are replaced by recorders, so the tests check what the commands
// did without real waits or output.
class QuickCommands : public ShellApp {
 protected:
  void SetUp() override {
    ShellApp::SetUp();
    // History is kept in a clip-history folder under the test data dir. The last argument is a
    // callback that does nothing.
    app->clip = std::make_shared<clip::ClipSync>(harness.engine, harness.data_dir() / "clip-history", [] {});
    app->snippets = snippets::open_snippet_store(harness.data_dir());
    // copy_text is assigned after wiring and registering, so the commands end up calling the
    // recorder below rather than whatever wiring installed.
    wire_quick_panel_services(*app);
    register_quick_commands(*app);
    // Copies are recorded under the fixture mutex because a command may copy from a paste thread
    // while the test reads them.
    app->services.copy_text = [this](App&, std::string text) {
      std::lock_guard lock(mutex);
      copied.push_back(text);
    };
    // A sleep that returns at once keeps the paste sequence's fixed waits from slowing every test.
    app->quick->sleep = [](std::chrono::milliseconds) {};
    // Paste threads may still log after the test: the lines live as long as they do.
    app->quick->log = [sink = sink](std::string_view line) {
      std::lock_guard lock(sink->mutex);
      sink->lines.emplace_back(line);
    };
    // Standard-error lines go to the same sink, so logged() finds a line whichever of the two logs
    // wrote it.
    app->quick->stderr_line = app->quick->log;
    fake.foreground->add(EDITOR, FakeNativeWindow{"Editor", "Gedit", 100, true, {"NORMAL"}, 0});
    fake.foreground->add(OTHER, FakeNativeWindow{"Other", "Term", 200, true, {"NORMAL"}, 0});
    fake.foreground->set_active(EDITOR);
  }

  // Records the text and returns the id at the snapshot's front. That is the newest entry, which
  // the recopy check in the activate test relies on.
  std::uint64_t add_history(const std::string& text) {
    EXPECT_TRUE(clip::record_history(*app->clip, ContentOf(text), "pc"));
    return clip::history_snapshot(*app->clip).front().id;
  }
  static ClipContent ContentOf(const std::string& text) { return ClipContent::from_text(text); }

  // Opens the panel as the hotkey does (on the UI thread), with EDITOR in front.
  void open_panel() {
    // Posting to the UI queue and draining runs the toggle on the UI thread, as the hotkey does.
    // The ASSERT inside returns only from this helper, not from the calling test.
    app->post_ui([a = app] { toggle_quick_panel(*a); });
    fake.ui->drain();
    ASSERT_TRUE(fake.windows->is_visible("quick"));
  }

  // Drains UI work until the predicate holds. It returns false if that takes longer than twenty
  // seconds, so a stuck paste fails the test instead of hanging it.
  bool wait_for(const std::function<bool()>& pred) { return fake.ui->drain_until(pred, 20s); }

  // Returns a copy taken under the lock, so callers compare a stable list while paste threads may
  // still append.
  std::vector<std::string> copies() {
    std::lock_guard lock(mutex);
    return copied;
  }

  bool logged(const std::string& line) {
    std::lock_guard lock(sink->mutex);
    return std::find(sink->lines.begin(), sink->lines.end(), line) != sink->lines.end();
  }

  // Shared ownership lets the log lambda keep the lines alive after the fixture is gone, as the
  // comment in SetUp requires.
  struct Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::mutex mutex;
  std::vector<std::string> copied;
};

// Keys the fake records for one ordinary paste: a modifier release, then the paste key down and
// up. Each goes to window 257, which is EDITOR's 0x101 in decimal.
const std::vector<std::string> typed_into_editor = {"release -> 257", "paste down -> 257", "paste up -> 257"};

}  // namespace

TEST_F(QuickCommands, ThePanelOpensWithoutTheKeyboardAndTheNextToggleHidesIt) {
  open_panel();
  std::optional<platform::fake::FakeWindow> w = fake.windows->window("quick");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.page, "quick.html");
  EXPECT_EQ(w->spec.title, "Zelto Quick");
  EXPECT_EQ(std::make_pair(w->spec.width, w->spec.height), std::make_pair(430, 560));
  EXPECT_EQ(std::make_pair(w->spec.min_width, w->spec.min_height), std::make_pair(340, 400));
  EXPECT_FALSE(w->spec.framed);
  EXPECT_TRUE(w->spec.always_on_top);
  // Neither focusable nor focused: the panel shows without taking the keyboard, so the remembered
  // window keeps its input focus.
  EXPECT_FALSE(w->focusable);
  EXPECT_FALSE(w->focused);
  // The target is captured when the panel opens, from the window that was in front then.
  EXPECT_EQ(app->quick->paste_target.load(), EDITOR);
  EXPECT_TRUE(app->quick->panel_visible);
  EXPECT_TRUE(logged(R"([quick] remembered target="Editor", focus="Editor")"));

  // The user went elsewhere meanwhile; the second toggle hides the panel and
  // brings the remembered window back, typing nothing.
  fake.foreground->set_active(OTHER);
  app->post_ui([a = app] { toggle_quick_panel(*a); });
  fake.ui->drain();
  EXPECT_FALSE(fake.windows->is_visible("quick"));
  // The refocus is checked by waiting, not at once, because it is not finished when the toggle
  // returns.
  EXPECT_TRUE(wait_for([&] { return fake.foreground->active_window() == EDITOR; }));
  // No keys at all: hiding by toggle brings the window back but never pastes.
  EXPECT_TRUE(fake.foreground->keys().empty());
}

// Hidden long, the panel lets its page go; the seam replaces the wait only
// with a whole number of milliseconds.
TEST(QuickWindowSpec, ThePageGoesAfterTenMinutesHiddenOrTheSeamsWait) {
  // Each case pairs the variable's value (nullopt meaning unset) with the expected wait. Only a
  // plain non-negative whole number replaces the ten-minute default. Empty, a word, a negative and
  // a unit suffix all fall back to it.
  const std::vector<std::pair<std::optional<std::string>, std::chrono::milliseconds>> cases = {
      {std::nullopt, std::chrono::minutes(10)},
      {"1500", std::chrono::milliseconds(1500)},
      {"0", std::chrono::milliseconds(0)},
      {"", std::chrono::minutes(10)},
      {"soon", std::chrono::minutes(10)},
      {"-5", std::chrono::minutes(10)},
      {"12ms", std::chrono::minutes(10)},
  };
  for (const auto& [seam, wait] : cases) {
    SCOPED_TRACE(seam.value_or("(unset)"));
    std::map<std::string, std::string> table;
    // The variable is put in the table only when the case has a value, so the nullopt case
    // exercises the unset path.
    if (seam) table["ZELTO_QUICK_PAGE_RELEASE_MS"] = *seam;
    const platform::WindowSpec spec = app::quick_window_spec(program::env_table(table));
    // Releasing the page while hidden stays on for every value; only the wait changes.
    EXPECT_TRUE(spec.release_page_when_hidden);
    EXPECT_EQ(spec.release_page_after, wait);
  }
}

TEST_F(QuickCommands, ACreationFailureIsLoggedAndTheNextToggleTriesAgain) {
  // Makes the fake's next window creation fail with this message.
  fake.windows->fail_create = "no web view";
  app->post_ui([a = app] { toggle_quick_panel(*a); });
  fake.ui->drain();
  EXPECT_TRUE(logged("[quick] cannot create window: no web view"));
  // With the failure cleared, open_panel asserts the panel now shows. The first failure must not
  // have left state that blocks the next toggle.
  fake.windows->fail_create.reset();
  open_panel();
}

TEST_F(QuickCommands, QuickActivatePastesIntoTheRememberedWindowOrOnlyCopies) {
  const std::uint64_t first = add_history("first");
  const std::uint64_t second = add_history("second");
  open_panel();
  // The command must still paste into EDITOR, the window remembered at open, not the one now in
  // front.
  fake.foreground->set_active(OTHER);  // e.g. the panel took the front after a click

  // The command hides the panel before it returns, but the keys arrive later from a paste thread,
  // so they are waited for.
  expect_ok("quick_activate", json::Value{{"id", first}, {"paste", true}});
  EXPECT_FALSE(fake.windows->is_visible("quick"));
  ASSERT_TRUE(wait_for([&] { return fake.foreground->keys().size() == 3; }));
  EXPECT_EQ(fake.foreground->keys(), typed_into_editor);
  // Activating an item copies it again, which moves it to the front of history.
  EXPECT_EQ(clip::history_snapshot(*app->clip).front().id, first);  // recopied: newest again

  open_panel();
  fake.foreground->set_active(OTHER);
  // With paste false the item is copied and the panel hides, and EDITOR is still brought back.
  expect_ok("quick_activate", json::Value{{"id", second}, {"paste", false}});
  EXPECT_EQ(clip::history_snapshot(*app->clip).front().id, second);
  EXPECT_FALSE(fake.windows->is_visible("quick"));
  ASSERT_TRUE(wait_for([&] { return fake.foreground->active_window() == EDITOR; }));
  // The three keys are those of the first paste; copying alone types nothing.
  EXPECT_EQ(fake.foreground->keys().size(), 3u);  // nothing more typed

  // An id never issued gives the same error text whether or not a paste was asked for.
  EXPECT_EQ(error_of("quick_activate", json::Value{{"id", second + 100}, {"paste", true}}), "这条历史已经过期");
  EXPECT_EQ(error_of("quick_activate", json::Value{{"id", second + 100}, {"paste", false}}), "这条历史已经过期");
}

TEST_F(QuickCommands, QuickSnippetActivateCopiesTheRenderedTextAndRefusesADeletedSnippet) {
  // The body is a template, but the command copies the request's "text" field as given, which the
  // later copies() checks show.
  const Snippet kept = snippets::save_snippet(*app->snippets, std::nullopt, "greeting", "Hi {{date}}", false);
  const Snippet gone = snippets::save_snippet(*app->snippets, std::nullopt, "old", "bye", false);
  // Deleted before the panel opens, so its id is real but no longer in the store.
  ASSERT_TRUE(snippets::delete_snippet(*app->snippets, gone.id));
  open_panel();

  EXPECT_EQ(error_of("quick_snippet_activate", json::Value{{"id", gone.id}, {"text", "bye"}, {"paste", true}}),
            "这个常用片段已经不存在");
  // An id that was never saved gets the same error as a deleted one.
  EXPECT_EQ(error_of("quick_snippet_activate", json::Value{{"id", "nope"}, {"text", "x"}, {"paste", false}}),
            "这个常用片段已经不存在");
  EXPECT_TRUE(fake.windows->is_visible("quick"));  // an error leaves the panel alone
  // A refused activation copies nothing.
  EXPECT_TRUE(copies().empty());

  expect_ok("quick_snippet_activate", json::Value{{"id", kept.id}, {"text", "Hi 2025-01-05"}, {"paste", true}});
  ASSERT_TRUE(wait_for([&] { return fake.foreground->keys().size() == 3; }));
  EXPECT_EQ(copies(), std::vector<std::string>{"Hi 2025-01-05"});
  EXPECT_EQ(fake.foreground->keys(), typed_into_editor);

  open_panel();
  // With paste false the new text is still copied and the panel hidden, but no keys are added to
  // the three already typed.
  expect_ok("quick_snippet_activate", json::Value{{"id", kept.id}, {"text", "Hi again"}, {"paste", false}});
  EXPECT_EQ(copies(), (std::vector<std::string>{"Hi 2025-01-05", "Hi again"}));
  EXPECT_FALSE(fake.windows->is_visible("quick"));
  EXPECT_EQ(fake.foreground->keys().size(), 3u);
}

TEST_F(QuickCommands, TheKeyboardIsGivenOnlyToAnOpenPanel) {
  EXPECT_EQ(error_of("quick_enable_keyboard"), "Quick 面板尚未打开");
  open_panel();
  expect_ok("quick_enable_keyboard");
  std::optional<platform::fake::FakeWindow> w = fake.windows->window("quick");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->focusable);
  EXPECT_TRUE(w->focused);
  // Shown again by the next toggle: without the keyboard again.
  expect_ok("quick_hide");
  EXPECT_FALSE(fake.windows->is_visible("quick"));
  open_panel();
  EXPECT_FALSE(fake.windows->window("quick")->focusable);
}

TEST_F(QuickCommands, ClosingThePanelOnlyHidesIt) {
  install_window_handlers(app);
  open_panel();
  EXPECT_FALSE(fake.windows->user_closes("quick"));
  EXPECT_TRUE(fake.windows->exists("quick"));
  EXPECT_FALSE(fake.windows->is_visible("quick"));
  EXPECT_FALSE(app->quick->panel_visible);
}

}  // namespace zelto::app::testing
