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

class Dialogs : public ::testing::Test {
 protected:
  // The dialog's window, mapped and holding the keyboard focus.
  unsigned long dialog(const std::string& title) {
    std::vector<unsigned long> found;
    EXPECT_TRUE(pump_until([&] { return !(found = windows_titled(title)).empty() && is_mapped(found.back()); }, 20s))
        << "no dialog titled " << title;
    if (found.empty()) return 0;
    pump_for(300ms);
    xdotool({"windowfocus", "--sync", std::to_string(found.back())});
    pump_for(100ms);
    return found.back();
  }

  void type_path(const std::string& path) {
    xdotool({"key", "ctrl+l"});
    pump_for(200ms);
    xdotool({"type", "--delay", "5", path});
    pump_for(300ms);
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
  type_path(chosen.string());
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
  pump_for(200ms);
  EXPECT_TRUE(windows_titled("选择要发送到手机的文件").empty() ||
              !is_mapped(windows_titled("选择要发送到手机的文件").back()));
}

TEST_F(Dialogs, AFolderChosenByTypingItsPath) {
  const fs::path inbox = (dir.path() / "inbox").lexically_normal();
  fs::create_directories(inbox);
  dialogs->pick_folder("选择接收文件的位置", record());
  dialog("选择接收文件的位置");
  type_path(inbox.string());
  // A typed folder may be opened first; the next Enter chooses it.
  if (!pump_until([&] { return answer.has_value(); }, 1500ms)) xdotool({"key", "Return"});
  ASSERT_TRUE(wait_answer().has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, std::vector<std::string>{inbox.string()});
}

TEST_F(Dialogs, AMessageBoxFromAnotherThreadDoesNotWait) {
  auto shown = std::async(std::launch::async, [&] { dialogs->message_box("Zelto 提示", "已复制到剪贴板"); });
  EXPECT_EQ(shown.wait_for(5s), std::future_status::ready) << "message_box must not wait for the user";
  const unsigned long box = dialog("Zelto 提示");
  ASSERT_NE(box, 0u);
  EXPECT_EQ(save_screenshot(box, fs::path(ZELTO_BINARY_DIR) / "desktop-message-box.png"), 2);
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
  pump_for(300ms);
  EXPECT_FALSE(answer.has_value());
  EXPECT_TRUE(windows_titled("还开着").empty() || !is_mapped(windows_titled("还开着").back()));
}
