/*
 * Sends desktop notifications over one GDBus connection that is kept between calls and is guarded
 * by a mutex. notify finds the bus address and drops the connection when the address changed or
 * the link closed. It then connects if needed and lets send ask the server's capabilities before
 * calling Notify. connect runs the asynchronous connection on a private main context, where a
 * timer and the interrupt both cancel the attempt. The one cancellable interrupted_ also cuts
 * short the blocking calls in send, so interrupt from another thread ends a call under way and
 * refuses every later one.
 */
#include "platform/linux/notifications.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include <gio/gio.h>

#include "core/util/clean_text.hpp"

namespace zelto::platform::linux_impl {

namespace {

constexpr const char* BUS_NAME = "org.freedesktop.Notifications";
constexpr const char* OBJECT_PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

// Frees the error it is given and returns its message. A null error, or one with no message, gives
// a fixed text, so callers can pass whatever a failed call left behind.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// The session bus the environment names, else the per-user bus socket of
// XDG_RUNTIME_DIR. Never an autolaunched bus: that would start a daemon of
// its own for a program that only wanted to show a message.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string socket = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

// Filled by on_connected. done ends the loop in connect, and on failure, a cancellation included,
// bus stays null and error is set.
struct Connecting {
  GDBusConnection* bus = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connecting*>(data);
  c->bus = g_dbus_connection_new_for_address_finish(result, &c->error);
  c->done = true;
}

// Returning G_SOURCE_REMOVE makes the timer fire at most once. The cancel makes the pending
// connection finish with an error, which still runs on_connected and sets done.
gboolean cancel_attempt(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

// Adapts cancel_attempt to the callback form of a cancellable source. It runs when interrupted_ is
// cancelled, so an interrupt ends a connection attempt under way.
gboolean cancel_attempt_on_interrupt(GCancellable*, gpointer cancellable) { return cancel_attempt(cancellable); }

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier(NotificationStyle style, std::chrono::milliseconds deadline)
      : style_(std::move(style)), deadline_(deadline), interrupted_(g_cancellable_new()) {}

  ~DbusNotifier() override {
    drop_connection();
    g_object_unref(interrupted_);
  }

  // Returns nothing on success, else the error text. The mutex serialises whole calls, so a
  // reconnect never races a send on the same bus_.
  std::optional<std::string> notify(const std::string& title, const std::vector<std::string>& lines) override {
    std::lock_guard lock(mutex_);
    if (g_cancellable_is_cancelled(interrupted_)) return std::string("notifications have ended with the program");
    auto address = session_bus_address();
    if (!address) return std::string("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
    if (bus_ && (*address != address_ || g_dbus_connection_is_closed(bus_))) drop_connection();
    if (!bus_) {
      if (auto error = connect(*address)) return error;
    }
    auto result = send(title, lines);
    if (result && g_dbus_connection_is_closed(bus_)) drop_connection();  // the next call connects again
    return result;
  }

  // Takes no lock, so it can end a call that holds the mutex. A cancelled GCancellable stays
  // cancelled, so every later notify returns at its first check.
  void interrupt() override { g_cancellable_cancel(interrupted_); }

 private:
  int deadline_ms() const { return static_cast<int>(deadline_.count()); }

  // Does nothing without a connection, so the destructor and notify may both call it freely.
  void drop_connection() {
    if (!bus_) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  // Connects within the deadline, on a main context of this call's own so
  // that no other loop has to run for it.
  std::optional<std::string> connect(const std::string& address) {
    // The context is pushed as thread default before the asynchronous call, so its completion is
    // dispatched here. Iterating only this context then drives it, whatever other loops the
    // program runs.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* attempt = g_cancellable_new();
    Connecting c;
    // As a message bus connection it registers with the bus before completing, which calls to a
    // named service need.
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, attempt, on_connected, &c);
    // The timer and the interrupt source get attempt with no destroy notify and take no reference,
    // so both are destroyed below before attempt is released.
    GSource* timer = g_timeout_source_new(static_cast<guint>(deadline_ms()));
    g_source_set_callback(timer, cancel_attempt, attempt, nullptr);
    g_source_attach(timer, context);
    GSource* ending = g_cancellable_source_new(interrupted_);
    g_source_set_callback(ending, G_SOURCE_FUNC(cancel_attempt_on_interrupt), attempt, nullptr);
    g_source_attach(ending, context);
    while (!c.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(ending);
    g_source_unref(ending);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(attempt);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!c.bus) return take_error(c.error);
    bus_ = c.bus;
    address_ = address;
    return std::nullopt;
  }

  // Asks for the capabilities on every notification, so a server that changed between calls is
  // still read correctly. Only "body-markup" is looked for, and it decides whether the body is
  // cleaned as markup.
  std::optional<std::string> send(const std::string& title, const std::vector<std::string>& lines) {
    GError* error = nullptr;
    GVariant* caps = g_dbus_connection_call_sync(bus_, BUS_NAME, OBJECT_PATH, INTERFACE, "GetCapabilities", nullptr,
                                                 G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, deadline_ms(),
                                                 interrupted_, &error);
    if (!caps) return take_error(error);
    bool markup = false;
    GVariantIter* iter = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(caps, "(as)", &iter);
    // The "&s" format borrows each string from the variant, so cap is valid only inside the loop.
    while (g_variant_iter_loop(iter, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") markup = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(caps);

    // Joins the lines with line feeds and no trailing one, so no lines give an empty body and one
    // line gives just that line.
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += '\n';
      joined += lines[i];
    }
    const std::string summary = text::clean_text(title);
    const std::string body = text::clean_text(joined, text::CleanRule{text::SHOWN_TEXT_LIMIT, true, markup});

    // The hints dictionary holds desktop-entry only when the style names one. Otherwise it is sent
    // empty.
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!style_.desktop_entry.empty())
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(style_.desktop_entry.c_str()));
    // Arguments in order: app name, replaces id 0 for a new notification, icon, summary, body, an
    // empty action list from nullptr, the hints (the builder is consumed here), and expire timeout
    // -1.
    GVariant* args = g_variant_new("(susssasa{sv}i)", style_.app_name.c_str(), 0u, style_.icon.c_str(),
                                   summary.c_str(), body.c_str(), nullptr, &hints, -1);
    // The reply carries the new notification's id, which is not kept, so the notification is never
    // replaced or closed later.
    GVariant* reply = g_dbus_connection_call_sync(bus_, BUS_NAME, OBJECT_PATH, INTERFACE, "Notify", args,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, deadline_ms(),
                                                  interrupted_, &error);
    if (!reply) return take_error(error);
    g_variant_unref(reply);
    return std::nullopt;
  }

  const NotificationStyle style_;
  const std::chrono::milliseconds deadline_;
  GCancellable* const interrupted_;
  std::mutex mutex_;  // one call at a time on the one connection
  GDBusConnection* bus_ = nullptr;
  // The address bus_ was made for, compared in notify to spot an environment that now names
  // another bus.
  std::string address_;
};

}  // namespace

// Each call makes a separate notifier with its own connection, mutex and interrupt state.
std::shared_ptr<Notifier> make_dbus_notifier(NotificationStyle style, std::chrono::milliseconds call_deadline) {
  return std::make_shared<DbusNotifier>(std::move(style), call_deadline);
}

}  // namespace zelto::platform::linux_impl
