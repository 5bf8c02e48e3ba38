/*
 * Shows GTK file choosers and message boxes. Each chooser gets a heap Pending record holding its
 * owner, the chooser and the callback, and the record is kept in pending_. on_response collects
 * the chosen paths, erases and frees the record, destroys the chooser, and only then calls the
 * callback. The destructor tears down every still-open chooser without calling back. Message boxes
 * are built inside a task posted to the UI loop.
 */
#include "platform/linux/gtk_dialogs.hpp"

#include <set>

#include <gtk/gtk.h>

namespace zelto::platform::linux_desktop {

namespace {

class GtkDialogs;

// This is the response signal's user data. It lives from run until on_response or the destructor,
// whichever comes first.
struct Pending {
  GtkDialogs* owner = nullptr;
  GtkFileChooserNative* chooser = nullptr;
  Dialogs::Result done;
};

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<UiLoop> ui) : ui_(std::move(ui)) {}

  ~GtkDialogs() override {
    // Open choosers are dropped without an answer: their callbacks belong to
    // a shell that is going away.
    for (Pending* p : pending_) {
      // The handler is disconnected first, so on_response cannot reach this record while the
      // chooser is destroyed and the record deleted.
      g_signal_handlers_disconnect_by_data(p->chooser, p);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(p->chooser));
      // Drops the reference that gtk_file_chooser_native_new returned.
      g_object_unref(p->chooser);
      delete p;
    }
  }

  void pick_files(const std::string& title, Result done) override {
    GtkFileChooserNative* chooser = make(title, GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
    run(chooser, std::move(done));
  }

  void pick_file(const std::string& title, const std::string& filter_name,
                 const std::vector<std::string>& filter_patterns, const std::string& start_folder,
                 Result done) override {
    GtkFileChooserNative* chooser = make(title, GTK_FILE_CHOOSER_ACTION_OPEN);
    if (!filter_patterns.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filter_name.c_str());
      for (const std::string& pattern : filter_patterns) {
        // An extension ("exe") or a glob ("*.exe").
        const std::string glob = pattern.find_first_of("*?[") == std::string::npos ? "*." + pattern : pattern;
        gtk_file_filter_add_pattern(filter, glob.c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    }
    // The start folder is applied only when it is an existing directory; otherwise the chooser
    // stays at the home folder that make set.
    if (!start_folder.empty() && g_file_test(start_folder.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_folder.c_str());
    run(chooser, std::move(done));
  }

  void pick_folder(const std::string& title, Result done) override {
    run(make(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER), std::move(done));
  }

  void message_box(const std::string& title, const std::string& text) override {
    // Title and text are captured by copy, because the task may run after this call returns.
    ui_->post([title, text] {
      // The button speaks the program's language, not the desktop's locale.
      GtkWidget* box = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_INFO,
                                              GTK_BUTTONS_NONE, "%s", text.c_str());
      gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      gtk_window_set_title(GTK_WINDOW(box), title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
      // Any response, whether the button or the window being closed, destroys the box.
      g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(box);
    });
  }

 private:
  static GtkFileChooserNative* make(const std::string& title, GtkFileChooserAction action) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    // The home folder rather than the recently used files, where no folder
    // can be chosen and no path typed.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    return chooser;
  }

  void run(GtkFileChooserNative* chooser, Result done) {
    // The raw record is owned through pending_ until on_response or the destructor deletes it.
    auto* p = new Pending{this, chooser, std::move(done)};
    pending_.insert(p);
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), p);
    // Non-modal, so the program's other windows stay usable while the chooser is open.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    std::optional<std::vector<std::string>> paths;
    // Any other response, such as cancel or close, answers nullopt.
    if (response == GTK_RESPONSE_ACCEPT) {
      paths.emplace();
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f; f = f->next) {
        // Each name is copied into a std::string before GLib's copy is freed.
        paths->push_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
      // An accepted but empty selection is answered like a cancel.
      if (paths->empty()) paths.reset();
    }
    // The callback is moved out before the record that holds it is deleted.
    Result done = std::move(p->done);
    p->owner->pending_.erase(p);
    g_signal_handlers_disconnect_by_data(p->chooser, p);
    gtk_native_dialog_destroy(dialog);
    // The answer comes after the dialog is gone, so it may open the next one.
    GtkFileChooserNative* chooser = p->chooser;
    delete p;
    // The chooser pointer was copied out, so the last reference is dropped after the record is
    // gone.
    g_object_unref(chooser);
    // An empty Result is skipped.
    if (done) done(std::move(paths));
  }

  std::shared_ptr<UiLoop> ui_;
  std::set<Pending*> pending_;
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(std::shared_ptr<UiLoop> ui) { return std::make_shared<GtkDialogs>(std::move(ui)); }

}  // namespace zelto::platform::linux_desktop
