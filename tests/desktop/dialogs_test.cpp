// File dialogs and the information box on the private X server, answered the
// way a user would: a typed path, Escape, the OK button.
#include <future>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/linux/gtk_dialogs.hpp"
#include "tests/desktop/support/desktop_session.hpp"
#include "tests/desktop/support/test_ui_loop.hpp"
#include "tests/desktop/support/x_inspect.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zelto;
using namespace zelto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Answer = std::optional<std::optional<std::vector<std::string>>>;

// The dialogs are this process's own GTK windows: the mapped one of this title.
GtkWindow* own_window(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(t->data));
    if (text && title == text && gtk_widget_get_mapped(GTK_WIDGET(t->data))) found = GTK_WINDOW(t->data);
  }
  g_list_free(tops);
  return found;
}

// The text entry of the dialog that has its keyboard focus, if any.
GtkEntry* focused_entry(const std::string& title) {
  GtkWindow* window = own_window(title);
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  return focus && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus) ? GTK_ENTRY(focus) : nullptr;
}

// The folder a file dialog shows.
std::string shown_folder(const std::string& title) {
  GtkWindow* window = own_window(title);
  if (!window || !GTK_IS_FILE_CHOOSER(window)) return {};
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(window));
  std::string out = folder ? folder : "";
  g_free(folder);
  return out;
}

class Dialogs : public ::testing::Test {
 protected:
  // The dialog's window, mapped and holding the keyboard focus: keys typed
  // after this reach it.
  unsigned long dialog(const std::string& title) {
    std::vector<unsigned long> found;
    EXPECT_TRUE(pump_until([&] { return !(found = windows_titled(title)).empty() && is_mapped(found.back()); }, 20s))
        << "no dialog titled " << title;
    if (found.empty()) return 0;
    xdotool({"windowfocus", "--sync", std::to_string(found.back())});
    EXPECT_TRUE(pump_until(
        [&] {
          GtkWindow* window = own_window(title);
          return window && gtk_window_is_active(window);
        },
        20s))
        << title << " never took the keyboard";
    return found.back();
  }

  // The path typed into the dialog's location entry, then Enter: each key
  // once the dialog shows what the one before did.
  void type_path(const std::string& title, const std::string& path) {
    xdotool({"key", "ctrl+l"});
    ASSERT_TRUE(pump_until([&] { return focused_entry(title) != nullptr; }, 20s)) << "the location entry never opened";
    xdotool({"type", "--delay", "5", path});
    // The entry may complete a name beyond what was typed.
    ASSERT_TRUE(pump_until(
        [&] {
          GtkEntry* entry = focused_entry(title);
          return entry && std::string(gtk_entry_get_text(entry)).rfind(path, 0) == 0;
        },
        20s))
        << "the path never stood in the entry";
    xdotool({"key", "Return"});
  }

  Answer& wait_answer() {
    pump_until([&] { return answer.has_value(); }, 20s);
    return answer;
  }

  platform::Dialogs::Result record() {
    return [this](std::optional<std::vector<std::string>> paths) { answer = std::move(paths); };
  }

  TempDir dir;
  std::shared_ptr<TestUiLoop> ui = std::make_shared<TestUiLoop>();
  std::shared_ptr<platform::Dialogs> dialogs = platform::linux_desktop::make_gtk_dialogs(ui);
  Answer answer;
};

}  // namespace

TEST_F(Dialogs, AFileChosenByTypingItsPath) {
  write_file(dir / "scrcpy.exe", "x");
  dialogs->pick_file("选择 scrcpy.exe", "scrcpy", {"exe"}, dir.path().string(), record());
  dialog("选择 scrcpy.exe");
  // The loop goes on while the dialog is open.
  bool ran = false;
  ui->post([&] { ran = true; });
  EXPECT_TRUE(pump_until([&] { return ran; }, 2s));
  EXPECT_FALSE(answer.has_value());

  const fs::path chosen = (dir.path() / "scrcpy.exe").lexically_normal();
  ASSERT_NO_FATAL_FAILURE(type_path("选择 scrcpy.exe", chosen.string()));
  ASSERT_TRUE(wait_answer().has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, std::vector<std::string>{chosen.string()});
}

TEST_F(Dialogs, EscapeCancels) {
  dialogs->pick_files("选择要发送到手机的文件", record());
  dialog("选择要发送到手机的文件");
  xdotool({"key", "Escape"});
  ASSERT_TRUE(wait_answer().has_value());
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_TRUE(pump_until(
      [] {
        const auto left = windows_titled("选择要发送到手机的文件");
        return left.empty() || !is_mapped(left.back());
      },
      10s));
}

TEST_F(Dialogs, AFolderChosenByTypingItsPath) {
  const fs::path inbox = (dir.path() / "inbox").lexically_normal();
  fs::create_directories(inbox);
  dialogs->pick_folder("选择接收文件的位置", record());
  dialog("选择接收文件的位置");
  ASSERT_NO_FATAL_FAILURE(type_path("选择接收文件的位置", inbox.string()));
  // A typed folder may be opened first; the next Enter chooses it.
  ASSERT_TRUE(pump_until([&] { return answer.has_value() || shown_folder("选择接收文件的位置") == inbox.string(); }, 20s))
      << "Enter neither chose the folder nor opened it";
  if (!answer) xdotool({"key", "Return"});
  ASSERT_TRUE(wait_answer().has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, std::vector<std::string>{inbox.string()});
}

TEST_F(Dialogs, AMessageBoxFromAnotherThreadDoesNotWait) {
  auto shown = std::async(std::launch::async, [&] { dialogs->message_box("Zelto 提示", "已复制到剪贴板"); });
  EXPECT_EQ(shown.wait_for(5s), std::future_status::ready) << "message_box must not wait for the user";
  const unsigned long box = dialog("Zelto 提示");
  ASSERT_NE(box, 0u);
  // Drawn some time after the map.
  EXPECT_TRUE(pump_until([&] { return save_screenshot(box, fs::path(ZELTO_BINARY_DIR) / "desktop-message-box.png") == 2; },
                         20s))
      << "the box never drew";
  // Its one button is the program's own word, whatever the desktop's locale.
  std::vector<std::string> buttons;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    if (!GTK_IS_DIALOG(t->data)) continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(t->data));
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(t->data), GTK_RESPONSE_OK);
    if (title && std::string(title) == "Zelto 提示" && ok) buttons.push_back(gtk_button_get_label(GTK_BUTTON(ok)));
  }
  g_list_free(tops);
  EXPECT_EQ(buttons, std::vector<std::string>{"确定"});
  xdotool({"key", "Return"});
  EXPECT_TRUE(pump_until([&] { return windows_titled("Zelto 提示").empty(); }, 5s)) << "OK closes the box";
}

TEST_F(Dialogs, DialogsStillOpenWhenTheServiceGoesAwayAnswerNobody) {
  dialogs->pick_files("还开着", record());
  dialog("还开着");
  dialogs.reset();
  EXPECT_TRUE(pump_until(
      [] {
        const auto left = windows_titled("还开着");
        return left.empty() || !is_mapped(left.back());
      },
      10s));
  EXPECT_FALSE(answer.has_value());
}
