#include "platform/linux/web_windows.hpp"

#include "core/files/page_path.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json/reader.hpp"
#include "core/util/text.hpp"
#include "platform/linux/process_memory.hpp"

namespace zelto::platform::linux_desktop {

namespace {

// Width of the band along the edges of a frameless window that resizes it.
constexpr int RESIZE_BORDER = 4;
// Length of the corner zones along that band.
constexpr int RESIZE_CORNER = 16;
// How long a moved or sized window must rest before its place is told.
constexpr guint PLACE_REST_MS = 400;
// How long a window to be shown waits for its new page to load; past that it
// is shown as it is.
constexpr guint PAGE_LOAD_WAIT_MS = 3000;
// The same for a page that says when it has drawn: it reads the program's
// state first, which a cold start of WebKit takes longer to come to.
constexpr guint PAGE_READY_WAIT_MS = 10000;
// How long the web context outlives the last view.
constexpr guint CONTEXT_LINGER_MS = 1000;
// Once WebKit's processes have gone too, the idle program gives back the
// memory it no longer uses (library pages the pages' code touched).
constexpr guint GIVE_BACK_AFTER_MS = 2000;

bool starts_with(const char* s, std::string_view prefix) {
  return s && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// What the scheme handler needs; owned by the web context, so a request that
// arrives after the shell is gone finds it still valid.
struct SchemeState {
  AssetLookup assets;
};

void finish_scheme_request(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
                           const std::string& type) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(PAGE_CSP).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<SchemeState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> body;
  std::string name;
  if (starts_with(uri, PAGE_ORIGIN)) {
    // Exact names only (a sub-folder's file with its folder, "lib/bridge.js"):
    // no decoding, no query or fragment.
    name = std::string(uri).substr(std::string_view(PAGE_ORIGIN).size());
    if (!name.empty() && name.find_first_of("\\?#%") == std::string::npos && state->assets) body = state->assets(name);
  }
  if (!body) {
    finish_scheme_request(request, 404, "Not Found", "not found", "text/plain; charset=utf-8");
    return;
  }
  finish_scheme_request(request, 200, "OK", std::move(*body), std::string(content_type_for(name)));
}

void drop_script_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

std::string event_frame(const char* event, json::Value payload) {
  json::Value frame = {{"k", "event"}, {"event", event}, {"payload", std::move(payload)}};
  return frame.dump();
}

class WebWindows;

struct Win {
  WebWindows* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  GtkWidget* frame = nullptr;  // overlay holding the view; the drop target
  std::vector<GtkWidget*> edges;  // input-only strips over the page's edges (frameless only)
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string page_uri;
  bool always_on_top = false;
  bool framed = true;
  // Wholly covered by other windows, as the last visibility notice said.
  bool obscured = false;
  int min_width = 0, min_height = 0;  // as the window spec asks; lowered to a smaller work area
  // Where the window was when hidden, or where it is to come back.
  std::optional<WindowPlace> place;
  std::optional<WindowPlace> told;  // what on_placed heard last
  guint place_source = 0;           // the wait for a moved window to rest
  // A new view draws nothing until its page has loaded: the window is mapped
  // once it has (or the wait is over), presented when `present_time` is set.
  // A page that says when it has drawn (its "ready" op) is waited for too.
  bool page_loading = false;
  bool waits_for_ready = false;
  bool page_ready = false;
  bool map_pending = false;
  guint map_source = 0;
  std::optional<guint32> present_time;
  // Hidden, the view goes (null until shown again); see WindowSpec.
  bool release_page_when_hidden = false;
  std::chrono::milliseconds release_page_after{0};
  guint release_source = 0;  // the hidden window's wait before its page goes
  bool page_held = false;    // the page asked to stay (holdPage)
  bool release_due = false;  // the wait ended while the page held (so it is hidden)
  // When the view's web process ended lately: a page that takes its process
  // down at every load is not reloaded for ever.
  std::vector<gint64> process_ends;

  // A file drag over the window.
  bool drag_inside = false;     // between the first motion and the leave or drop
  bool drag_announced = false;  // drag-enter has reached the page
  bool dropping = false;
  std::vector<std::string> drag_paths;
  int drag_x = 0, drag_y = 0;   // last position, physical pixels of the view
  guint leave_source = 0;

  // A drag of files out of the window, while it runs.
  std::vector<std::string> out_uris;
  std::function<void(bool)> out_done;
  bool out_connected = false;
};

class WebWindows final : public WindowShell {
 public:
  explicit WebWindows(WebWindowOptions options) : options_(std::move(options)) {
    if (!options_.icon_png.empty()) icon_ = load_icon(options_.icon_png);
  }

  ~WebWindows() override {
    handlers_ = {};
    while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second->window));
    if (icon_) g_object_unref(icon_);
    if (context_source_) g_source_remove(context_source_);
    if (give_back_source_) g_source_remove(give_back_source_);
    if (context_) g_object_unref(context_);
  }

  std::optional<std::string> create(const WindowSpec& spec) override {
    if (spec.label.empty()) return std::string("a window needs a label");
    if (windows_.count(spec.label)) return "a window labelled " + spec.label + " already exists";
    auto owned = std::make_unique<Win>();
    Win* w = owned.get();
    w->shell = this;
    w->label = spec.label;

    w->content = webkit_user_content_manager_new();
    const std::string prelude = "window.__zeltoLabel = " + json::Value(spec.label).dump() + ";\n";
    const std::string source = prelude + options_.bridge_script;
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    g_signal_connect(w->content, "script-message-received::zelto", G_CALLBACK(on_script_message), w);
    webkit_user_content_manager_register_script_message_handler(w->content, "zelto");

    w->release_page_when_hidden = spec.release_page_when_hidden;
    w->waits_for_ready = spec.page_says_ready;
    w->release_page_after = std::max(spec.release_page_after, std::chrono::milliseconds(0));

    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->window, spec.title.c_str());
    gtk_window_set_default_size(w->window, std::max(spec.width, 1), std::max(spec.height, 1));
    w->always_on_top = spec.always_on_top;
    w->framed = spec.framed;
    w->place = spec.place;
    w->min_width = std::max(spec.min_width, 0);
    w->min_height = std::max(spec.min_height, 0);
    fit_work_area(w);
    gtk_window_set_decorated(w->window, spec.framed);
    gtk_window_set_accept_focus(w->window, spec.focusable);
    gtk_window_set_focus_on_map(w->window, spec.focusable);
    gtk_window_set_keep_above(w->window, spec.always_on_top);
    if (spec.utility) {
      gtk_window_set_type_hint(w->window, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_skip_taskbar_hint(w->window, TRUE);
      gtk_window_set_skip_pager_hint(w->window, TRUE);
    }
    if (icon_) gtk_window_set_icon(w->window, icon_);

    w->frame = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(w->window), w->frame);
    if (!spec.framed) add_resize_edges(w);
    setup_drop_target(w);

    gtk_widget_add_events(GTK_WIDGET(w->window), GDK_STRUCTURE_MASK | GDK_VISIBILITY_NOTIFY_MASK);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(w->window, "map-event", G_CALLBACK(on_map_event), w);
    g_signal_connect(w->window, "visibility-notify-event", G_CALLBACK(on_visibility), w);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

    windows_.emplace(spec.label, std::move(owned));
    gtk_widget_show_all(w->frame);
    w->page_uri = PAGE_ORIGIN + spec.page;
    build_view(w);
    if (spec.visible) map_window(w);
    return std::nullopt;
  }

  bool exists(const std::string& label) const override { return windows_.count(label) != 0; }

  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  // Shown, or to be shown once its page has loaded.
  bool is_visible(const std::string& label) const override {
    Win* w = find(label);
    return w && (w->map_pending || gtk_widget_get_visible(GTK_WIDGET(w->window)));
  }

  bool is_seen(const std::string& label) const override {
    Win* w = find(label);
    if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w->window))) return false;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    // Iconified covers _NET_WM_STATE_HIDDEN as well as WM_STATE Iconic.
    if (!gdk || (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN))) return false;
    return !w->obscured;
  }

  std::optional<WindowPlace> place(const std::string& label) const override {
    Win* w = find(label);
    if (!w) return std::nullopt;
    if (gtk_widget_get_visible(GTK_WIDGET(w->window))) return place_now(w);
    return w->place;
  }

  bool set_place(const std::string& label, const WindowPlace& place) override {
    Win* w = find(label);
    if (!w) return false;
    w->place = place;
    if (gtk_widget_get_visible(GTK_WIDGET(w->window))) move_to_place(w);
    return true;
  }

  std::optional<WindowPlace> work_area(const WindowPlace& near) const override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, near.x + near.width / 2, near.y + near.height / 2);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return WindowPlace{area.x, area.y, area.width, area.height};
  }

  bool show(const std::string& label) override {
    Win* w = find(label);
    if (!w) return false;
    keep_page(w);
    map_window(w);
    return true;
  }

  bool unminimize(const std::string& label) override {
    Win* w = find(label);
    if (!w) return false;
    gtk_window_deiconify(w->window);
    return true;
  }

  bool focus(const std::string& label) override {
    Win* w = find(label);
    if (!w) return false;
    guint32 time = gtk_get_current_event_time();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (time == GDK_CURRENT_TIME && gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    keep_page(w);  // presenting shows the window as well
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) {
      w->present_time = time;
      map_window(w);
    } else {
      gtk_window_present_with_time(w->window, time);
    }
    return true;
  }

  bool hide(const std::string& label) override {
    Win* w = find(label);
    if (!w) return false;
    // Shown again, it comes back where it stands now, not where the window
    // manager would put a new window.
    if (gtk_widget_get_visible(GTK_WIDGET(w->window))) settle_place(w);
    cancel_map(w);
    gtk_widget_hide(GTK_WIDGET(w->window));
    if (!w->release_page_when_hidden || !w->view) return true;
    if (w->release_page_after.count() == 0) {
      release_unless_held(w);
    } else if (!w->release_source) {
      const auto ms = static_cast<guint>(std::min<std::int64_t>(w->release_page_after.count(), G_MAXUINT));
      w->release_source = g_timeout_add(ms, on_release_due, w);
    }
    return true;
  }

  bool request_close(const std::string& label) override {
    if (!find(label)) return false;
    close_requested(label);
    return true;
  }

  bool destroy(const std::string& label) override {
    Win* w = find(label);
    if (!w) return false;
    if (gtk_widget_get_visible(GTK_WIDGET(w->window))) settle_place(w);
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return true;
  }

  bool set_focusable(const std::string& label, bool focusable) override {
    Win* w = find(label);
    if (!w) return false;
    gtk_window_set_accept_focus(w->window, focusable);
    gtk_window_set_focus_on_map(w->window, focusable);
    return true;
  }

  void send_frame(const std::string& label, const std::string& frame) override {
    Win* w = find(label);
    // Without its view the window has no page to tell: what happens meanwhile
    // the page reads from the program's state when it loads again.
    if (!w || !w->view || !shows_own_page(w)) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "frame", g_variant_new_string(frame.c_str()));
    // The frame is an argument of the call, never part of the script's text.
    // The call's completion touches nothing of ours: a window destroyed
    // meanwhile simply drops it.
    webkit_web_view_call_async_javascript_function(
        w->view, "if (window.__zeltoBridge) window.__zeltoBridge.deliver(frame);", -1, g_variant_dict_end(&args),
        nullptr, nullptr, nullptr, drop_script_result, nullptr);
  }

  void set_handlers(Handlers handlers) override { handlers_ = std::move(handlers); }

 private:
  void drag_files(const std::string& label, const std::vector<std::string>& uris,
                  std::function<void(bool)> done) override {
    Win* w = find(label);
    GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
    if (!gw || w->out_done) return done(false);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(gw, pointer, &x, &y, &mask);
    // The page asked after the button was let go: nothing to drag with.
    if (!(mask & GDK_BUTTON1_MASK)) return done(false);
    if (!w->out_connected) {
      g_signal_connect(w->window, "drag-data-get", G_CALLBACK(on_drag_out_data), w);
      g_signal_connect(w->window, "drag-end", G_CALLBACK(on_drag_out_end), w);
      w->out_connected = true;
    }
    w->out_uris = uris;
    w->out_done = std::move(done);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    GdkDragContext* context =
        gtk_drag_begin_with_coordinates(GTK_WIDGET(w->window), targets, GDK_ACTION_COPY, 1, nullptr, x, y);
    gtk_target_list_unref(targets);
    // A drag that could not start is over, as one that failed.
    if (!context) finish_drag_out(w);
  }

  bool owns_clipboard() const override { return gdk_selection_owner_get(GDK_SELECTION_CLIPBOARD) != nullptr; }

  bool set_primary_text(const std::string& text) override {
    GtkClipboard* primary = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
    if (!primary) return false;
    gtk_clipboard_set_text(primary, text.c_str(), static_cast<gint>(text.size()));
    return true;
  }

  static void on_drag_out_data(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    auto* w = static_cast<Win*>(user);
    std::vector<gchar*> uris;
    for (std::string& u : w->out_uris) uris.push_back(u.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
  }

  static void on_drag_out_end(GtkWidget*, GdkDragContext*, gpointer user) { finish_drag_out(static_cast<Win*>(user)); }

  static void finish_drag_out(Win* w) {
    std::function<void(bool)> done = std::move(w->out_done);
    w->out_done = nullptr;
    w->out_uris.clear();
    if (done) done(true);
  }

  Win* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  static bool shows_own_page(Win* w) {
    return w->view && starts_with(webkit_web_view_get_uri(w->view), PAGE_ORIGIN);
  }

  // --- where the window stands ---

  static WindowPlace place_now(Win* w) {
    WindowPlace p;
    gtk_window_get_position(w->window, &p.x, &p.y);
    gtk_window_get_size(w->window, &p.width, &p.height);
    return p;
  }

  // A maximised or full-screen window stands in no place of its own.
  static bool fills_screen(Win* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    return gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
  }

  static void move_to_place(Win* w) {
    if (!w->place) return;
    gtk_window_move(w->window, w->place->x, w->place->y);
    gtk_window_resize(w->window, std::max(w->place->width, 1), std::max(w->place->height, 1));
  }

  // Shows the window once its page has loaded (a new view is one plain
  // colour until then), or at once when it has.
  void map_window(Win* w) {
    if (gtk_widget_get_visible(GTK_WIDGET(w->window)) || page_shown(w)) return map_now(w);
    w->map_pending = true;
    if (!w->map_source)
      w->map_source = g_timeout_add(w->waits_for_ready ? PAGE_READY_WAIT_MS : PAGE_LOAD_WAIT_MS, on_map_due, w);
  }

  static void cancel_map(Win* w) {
    if (w->map_source) g_source_remove(w->map_source);
    w->map_source = 0;
    w->map_pending = false;
    w->present_time.reset();
  }

  static gboolean on_map_due(gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->map_source = 0;
    if (w->map_pending) map_now(w);
    return G_SOURCE_REMOVE;
  }

  // The page has loaded and, when it says so, drawn what it is to show.
  static bool page_shown(Win* w) { return !w->page_loading && (!w->waits_for_ready || w->page_ready); }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      w->page_loading = true;
      w->page_ready = false;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    w->page_loading = false;
    if (w->map_pending && page_shown(w)) map_now(w);
  }

  // The work area of the monitor the window is to come back on (of the
  // primary one for a window the window system places).
  static std::optional<GdkRectangle> coming_work_area(Win* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkMonitor* monitor = nullptr;
    if (w->place)
      monitor = gdk_display_get_monitor_at_point(display, w->place->x + w->place->width / 2,
                                                 w->place->y + w->place->height / 2);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return area;
  }

  // On a screen smaller than the window's minimum (860 x 620 with a panel)
  // the window would stick out of the work area for good: its minimum, and
  // the size of a window the window system places, are lowered to the area.
  static void fit_work_area(Win* w) {
    const std::optional<GdkRectangle> area = coming_work_area(w);
    GdkGeometry geometry{};
    geometry.min_width = area ? std::min(w->min_width, area->width) : w->min_width;
    geometry.min_height = area ? std::min(w->min_height, area->height) : w->min_height;
    if (geometry.min_width > 0 || geometry.min_height > 0)
      gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (!area || w->place) return;
    gint width = 0, height = 0;
    if (gtk_widget_get_realized(GTK_WIDGET(w->window))) {
      gtk_window_get_size(w->window, &width, &height);
    } else {
      gtk_window_get_default_size(w->window, &width, &height);
    }
    if (width > area->width || height > area->height) {
      width = std::min(width, area->width);
      height = std::min(height, area->height);
      gtk_window_set_default_size(w->window, width, height);
      gtk_window_resize(w->window, width, height);
    }
  }

  // Maps the window where it was left, an always-on-top one above every other
  // window each time (a window manager drops the state while the window is
  // withdrawn, and places a window mapped without focus under the active one).
  static void map_now(Win* w) {
    const std::optional<guint32> present = w->present_time;
    cancel_map(w);
    GtkWidget* widget = GTK_WIDGET(w->window);
    if (!gtk_widget_get_visible(widget)) {
      fit_work_area(w);
      move_to_place(w);
    }
    if (w->always_on_top) gtk_window_set_keep_above(w->window, TRUE);
    if (present)
      gtk_window_present_with_time(w->window, *present);
    else
      gtk_widget_show(widget);
    if (w->always_on_top) {
      if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_raise(gdk);
    }
  }

  // The place as it stands now becomes the window's, and is told.
  void settle_place(Win* w) {
    if (w->place_source) g_source_remove(w->place_source);
    w->place_source = 0;
    if (!gtk_widget_get_realized(GTK_WIDGET(w->window)) || fills_screen(w)) return;
    w->place = place_now(w);
    if (w->told == w->place) return;
    w->told = w->place;
    auto on_placed = handlers_.on_placed;
    if (on_placed) on_placed(w->label, *w->place);
  }

  static gboolean on_place_rests(gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->place_source = 0;
    if (gtk_widget_get_visible(GTK_WIDGET(w->window))) w->shell->settle_place(w);
    return G_SOURCE_REMOVE;
  }

  // A window without a frame that covers its whole monitor is an old-style
  // full-screen window to window managers such as openbox, stacked above
  // every always-on-top window (the quick panel) while it has the focus; a
  // maximised one is not. So it is maximised: it looks the same.
  static void maximize_if_filling_monitor(Win* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (w->framed || !gdk || fills_screen(w)) return;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const WindowPlace p = place_now(w);
    if (p == WindowPlace{area.x, area.y, area.width, area.height}) gtk_window_maximize(w->window);
  }

  static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
    maximize_if_filling_monitor(static_cast<Win*>(data));
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    maximize_if_filling_monitor(w);
    if (w->place_source) g_source_remove(w->place_source);
    w->place_source = g_timeout_add(PLACE_REST_MS, on_place_rests, w);
    return FALSE;
  }

  // Without a compositor the X server says when a window is wholly covered;
  // with one every window counts as uncovered.
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
    static_cast<Win*>(data)->obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
    return FALSE;
  }

  // --- the web context ---

  // The context, and with it WebKit's network process, lives only while some
  // window has a view: a program hidden to the tray keeps no WebKit process.
  // The pages' local storage is on disk; a new context reads it again.
  WebKitWebContext* context() {
    if (context_source_) g_source_remove(context_source_);
    context_source_ = 0;
    if (give_back_source_) g_source_remove(give_back_source_);
    give_back_source_ = 0;
    if (context_) return context_;
    WebKitWebsiteDataManager* data = nullptr;
    if (options_.data_folder.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      const std::string cache = options_.data_folder + "/cache";
      data = webkit_website_data_manager_new("base-data-directory", options_.data_folder.c_str(),
                                             "base-cache-directory", cache.c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_web_context_register_uri_scheme(context_, PAGE_SCHEME, serve_page_file, new SchemeState{options_.assets},
                                           [](gpointer p) { delete static_cast<SchemeState*>(p); });
    return context_;
  }

  // Once the last view has gone the context follows, CONTEXT_LINGER_MS later:
  // what the last page wrote to its local storage on its way out reaches the
  // network process first, which writes it to disk as it ends.
  void drop_context_when_unused() {
    if (!context_ || context_source_) return;
    for (const auto& [label, w] : windows_)
      if (w->view) return;
    context_source_ = g_timeout_add(CONTEXT_LINGER_MS, on_context_unused, this);
  }

  static gboolean on_context_unused(gpointer data) {
    auto* self = static_cast<WebWindows*>(data);
    self->context_source_ = 0;
    g_object_unref(self->context_);
    self->context_ = nullptr;
    self->give_back_source_ = g_timeout_add(GIVE_BACK_AFTER_MS, on_give_back_due, self);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_give_back_due(gpointer data) {
    auto* self = static_cast<WebWindows*>(data);
    self->give_back_source_ = 0;
    const std::size_t bytes = give_back_idle_memory();
    if (self->options_.log)
      self->options_.log("[window] no page left: gave back " + std::to_string(bytes >> 20) + " MiB of library pages");
    return G_SOURCE_REMOVE;
  }

  // A new view of the window's page, in the frame under the resize strips.
  void build_view(Win* w) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "user-content-manager",
                                           w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (const char* echo = g_getenv("ZELTO_PAGE_CONSOLE"); echo && *echo)
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create_view), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    // The view's own drop handling is off: dropped files reach the page only
    // as the shell's events (the frame is the drop target).
    gtk_drag_dest_unset(GTK_WIDGET(w->view));
    gtk_container_add(GTK_CONTAINER(w->frame), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    w->page_loading = true;
    w->page_ready = false;
    webkit_web_view_load_uri(w->view, w->page_uri.c_str());
  }

  // Shown or about to be: a pending release is off, and a released page
  // comes back.
  void keep_page(Win* w) {
    cancel_release(w);
    if (!w->view) build_view(w);
  }

  static void cancel_release(Win* w) {
    if (w->release_source) g_source_remove(w->release_source);
    w->release_source = 0;
    w->release_due = false;
  }

  static gboolean on_release_due(gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->release_source = 0;
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) release_unless_held(w);
    return G_SOURCE_REMOVE;
  }

  // A page that holds unfinished work stays until it lets go (see the
  // holdPage op); the release is then due at once.
  static void release_unless_held(Win* w) {
    if (w->page_held) {
      w->release_due = true;
      return;
    }
    release_view(w);
  }

  // The view goes with its page; its web process ends once no view uses it.
  // Its signals are cut first, so this ending is never taken for a crash.
  static void release_view(Win* w) {
    if (!w->view) return;
    WebKitWebView* view = w->view;
    w->view = nullptr;
    g_signal_handlers_disconnect_by_data(view, w);
    reset_drag(w);
    gtk_widget_destroy(GTK_WIDGET(view));
    // A later crash of the next view starts a fresh count.
    w->process_ends.clear();
    w->page_held = false;
    w->release_due = false;
    w->shell->drop_context_when_unused();
  }

  static GdkPixbuf* load_icon(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
  }

  void close_requested(const std::string& label) {
    auto ask = handlers_.on_close_requested;
    const bool allow = ask ? ask(label) : true;
    // The handler may have destroyed or replaced the window: look it up again.
    if (allow) destroy(label);
  }

  void forward_frame(const std::string& label, std::string frame) {
    if (handle_window_op(label, frame)) return;
    auto on_frame = handlers_.on_frame;
    if (on_frame) on_frame(label, frame);
  }

  // {"k":"window","op":...} frames act on the sending window itself.
  bool handle_window_op(const std::string& label, const std::string& frame) {
    json::Value v;
    try {
      v = json::parse(frame);
    } catch (const std::exception&) {
      return false;
    }
    if (!v.is_object() || !v.contains("k") || v["k"] != "window") return false;
    Win* w = find(label);
    if (!w || !v.contains("op") || !v["op"].is_string()) return true;
    const std::string& op = v["op"].get_ref<const std::string&>();
    if (op == "minimize") {
      gtk_window_iconify(w->window);
    } else if (op == "toggleMaximize") {
      if (gtk_window_is_maximized(w->window))
        gtk_window_unmaximize(w->window);
      else
        gtk_window_maximize(w->window);
    } else if (op == "close") {
      close_requested(label);
    } else if (op == "startDragging") {
      start_move_drag(w);
    } else if (op == "ready") {
      w->page_ready = true;
      if (w->map_pending && page_shown(w)) map_now(w);
    } else if (op == "holdPage") {
      w->page_held = v.contains("hold") && v["hold"].is_boolean() && v["hold"].get<bool>();
      if (!w->page_held && w->release_due) release_view(w);
    }
    return true;
  }

  static void start_move_drag(Win* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w->window, 1, x, y, gtk_get_current_event_time());
  }

  // --- drops of files from other programs ---

  static void setup_drop_target(Win* w) {
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(w->frame, static_cast<GtkDestDefaults>(0), targets, 1, GDK_ACTION_COPY);
    g_signal_connect(w->frame, "drag-motion", G_CALLBACK(on_drag_motion), w);
    g_signal_connect(w->frame, "drag-leave", G_CALLBACK(on_drag_leave), w);
    g_signal_connect(w->frame, "drag-drop", G_CALLBACK(on_drag_drop), w);
    g_signal_connect(w->frame, "drag-data-received", G_CALLBACK(on_drag_data), w);
  }

  static void set_drag_position(Win* w, gint x, gint y) {
    gint vx = x, vy = y;
    GtkWidget* target = w->view ? GTK_WIDGET(w->view) : w->frame;
    gtk_widget_translate_coordinates(w->frame, target, x, y, &vx, &vy);
    const int scale = gtk_widget_get_scale_factor(target);
    w->drag_x = vx * scale;
    w->drag_y = vy * scale;
  }

  static json::Value position(Win* w) { return {{"x", w->drag_x}, {"y", w->drag_y}}; }

  void send_event(Win* w, const char* event, json::Value payload) {
    send_frame(w->label, event_frame(event, std::move(payload)));
  }

  static void reset_drag(Win* w) {
    w->drag_inside = w->drag_announced = w->dropping = false;
    w->drag_paths.clear();
    if (w->leave_source) g_source_remove(w->leave_source);
    w->leave_source = 0;
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
    if (target == GDK_NONE) {
      gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
    if (w->leave_source) {  // left and came back before the leave was reported
      g_source_remove(w->leave_source);
      w->leave_source = 0;
    }
    set_drag_position(w, x, y);
    if (!w->drag_inside) {
      w->drag_inside = true;
      w->drag_announced = false;
      gtk_drag_get_data(widget, context, target, time);  // drag-enter once the paths are known
    } else if (w->drag_announced) {
      w->shell->send_event(w, "window:drag-over", {{"position", position(w)}});
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static gboolean report_leave(gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->leave_source = 0;
    const bool announced = w->drag_announced;
    reset_drag(w);
    if (announced) w->shell->send_event(w, "window:drag-leave", json::Value::object());
    return G_SOURCE_REMOVE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // GTK reports a leave right before every drop: wait for the loop to come
    // round before telling the page.
    if (!w->leave_source && w->drag_inside) w->leave_source = g_idle_add(report_leave, w);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (w->leave_source) g_source_remove(w->leave_source);
    w->leave_source = 0;
    GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
    if (target == GDK_NONE) {
      reset_drag(w);
      gtk_drag_finish(context, FALSE, FALSE, time);
      return TRUE;
    }
    set_drag_position(w, x, y);
    w->dropping = true;
    gtk_drag_get_data(widget, context, target, time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto* w = static_cast<Win*>(data);
    std::vector<std::string> paths = w->shell->wire_paths(selection);
    if (w->dropping) {
      gtk_drag_finish(context, TRUE, FALSE, time);
      json::Value payload = {{"paths", paths}, {"position", position(w)}};
      reset_drag(w);
      w->shell->send_event(w, "window:drop", std::move(payload));
      return;
    }
    if (!w->drag_inside || w->drag_announced) return;
    w->drag_paths = std::move(paths);
    w->drag_announced = true;
    w->shell->send_event(w, "window:drag-enter", {{"paths", w->drag_paths}, {"position", position(w)}});
  }

  // Local files of a text/uri-list by their host paths; those the pages
  // cannot name (outside every drive, or a name the drive form cannot carry)
  // are left out.
  std::vector<std::string> wire_paths(GtkSelectionData* selection) const {
    std::vector<std::string> out;
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (!uris) return out;
    for (gchar** u = uris; *u; ++u) {
      gchar* local = g_filename_from_uri(*u, nullptr, nullptr);
      if (!local) continue;
      if (files::native_to_page(options_.drives, local)) out.push_back(local);
      g_free(local);
    }
    g_strfreev(uris);
    return out;
  }

  // --- resizing a frameless window at its edges ---

  // Four strips, RESIZE_BORDER wide, lie over the page's edges: they take the
  // pointer there (nothing is drawn) and start a resize by the window system.
  static void add_resize_edges(Win* w) {
    const GtkAlign spots[4][2] = {{GTK_ALIGN_FILL, GTK_ALIGN_START},
                                  {GTK_ALIGN_FILL, GTK_ALIGN_END},
                                  {GTK_ALIGN_START, GTK_ALIGN_FILL},
                                  {GTK_ALIGN_END, GTK_ALIGN_FILL}};
    for (const auto& spot : spots) {
      GtkWidget* strip = gtk_event_box_new();
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
      gtk_widget_set_halign(strip, spot[0]);
      gtk_widget_set_valign(strip, spot[1]);
      gtk_widget_set_size_request(strip, spot[0] == GTK_ALIGN_FILL ? -1 : RESIZE_BORDER,
                                  spot[1] == GTK_ALIGN_FILL ? -1 : RESIZE_BORDER);
      gtk_widget_add_events(strip, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
      g_signal_connect(strip, "motion-notify-event", G_CALLBACK(on_edge_motion), w);
      g_signal_connect(strip, "enter-notify-event", G_CALLBACK(on_edge_enter), w);
      g_signal_connect(strip, "button-press-event", G_CALLBACK(on_edge_press), w);
      gtk_overlay_add_overlay(GTK_OVERLAY(w->frame), strip);
      w->edges.push_back(strip);
    }
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  }

  // The edge under a point of the window (root coordinates).
  static GdkWindowEdge edge_at(Win* w, double x_root, double y_root) {
    gint wx = 0, wy = 0;
    gdk_window_get_origin(gtk_widget_get_window(w->frame), &wx, &wy);
    const double x = x_root - wx, y = y_root - wy;
    const int width = gtk_widget_get_allocated_width(w->frame);
    const int height = gtk_widget_get_allocated_height(w->frame);
    const bool left = x < RESIZE_CORNER, right = x >= width - RESIZE_CORNER;
    const bool top = y < RESIZE_CORNER, bottom = y >= height - RESIZE_CORNER;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (y < RESIZE_BORDER) return GDK_WINDOW_EDGE_NORTH;
    if (y >= height - RESIZE_BORDER) return GDK_WINDOW_EDGE_SOUTH;
    if (x < RESIZE_BORDER) return GDK_WINDOW_EDGE_WEST;
    return GDK_WINDOW_EDGE_EAST;
  }

  static const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
      case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
      case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
      case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
      case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
      case GDK_WINDOW_EDGE_NORTH: return "n-resize";
      case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
      case GDK_WINDOW_EDGE_WEST: return "w-resize";
      default: return "e-resize";
    }
  }

  static void show_edge_cursor(GtkWidget* strip, Win* w, double x_root, double y_root) {
    GdkWindow* gdk = gtk_widget_get_window(strip);
    if (!gdk) return;
    GdkCursor* cursor =
        gdk_cursor_new_from_name(gtk_widget_get_display(strip), cursor_name(edge_at(w, x_root, y_root)));
    gdk_window_set_cursor(gdk, cursor);
    if (cursor) g_object_unref(cursor);
  }

  static gboolean on_edge_motion(GtkWidget* strip, GdkEventMotion* event, gpointer data) {
    show_edge_cursor(strip, static_cast<Win*>(data), event->x_root, event->y_root);
    return FALSE;
  }

  static gboolean on_edge_enter(GtkWidget* strip, GdkEventCrossing* event, gpointer data) {
    show_edge_cursor(strip, static_cast<Win*>(data), event->x_root, event->y_root);
    return FALSE;
  }

  static gboolean on_edge_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    gtk_window_begin_resize_drag(w->window, edge_at(w, event->x_root, event->y_root), static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // A maximised or full-screen window has no edges to drag.
    const bool filled = event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    for (GtkWidget* strip : w->edges) gtk_widget_set_visible(strip, !filled);
    return FALSE;
  }

  // --- the view ---

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Commands come only from the program's own pages.
    if (!shows_own_page(w)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string frame = text ? text : "";
    g_free(text);
    // The handler may destroy this window: after this call `w` may be gone.
    w->shell->forward_frame(std::string(w->label), std::move(frame));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (starts_with(uri, PAGE_ORIGIN))
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Without its web process a view stays a blank box that ignores every key
  // and click; a new load starts a new process. The page reads the program's
  // state again when it starts, so nothing the program holds is lost.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Win*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                            : "was ended";
    const gint64 now = g_get_monotonic_time();
    constexpr gint64 kMinute = 60 * G_USEC_PER_SEC;
    std::erase_if(w->process_ends, [now](gint64 t) { return now - t > kMinute; });
    w->process_ends.push_back(now);
    const bool reload = w->process_ends.size() <= 3;
    if (const auto& log = w->shell->options_.log)
      log("[window] " + w->label + ": the page's web process " + why +
          (reload ? "; loading the page again"
                 : ", " + std::to_string(w->process_ends.size()) + " times within a minute; not loading it again"));
    // The new page holds nothing yet; one whose process died let go of its work.
    w->page_held = false;
    if (w->release_due) {
      // Not within the view's own signal: the release runs from the loop.
      if (!w->release_source) w->release_source = g_idle_add(on_release_due, w);
      return;
    }
    if (reload) webkit_web_view_load_uri(view, w->page_uri.c_str());
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->shell->close_requested(std::string(w->label));
    return TRUE;  // the shell destroys the window itself when the close is allowed
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    WebWindows* shell = w->shell;
    const std::string label = w->label;
    // Nothing of this window may be reached through a signal any more: the
    // view and its content manager can outlive the window while WebKit
    // finishes calls on them.
    g_signal_handlers_disconnect_by_data(w->content, w);
    if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->frame, w);
    for (GtkWidget* strip : w->edges) g_signal_handlers_disconnect_by_data(strip, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    webkit_user_content_manager_unregister_script_message_handler(w->content, "zelto");
    if (w->leave_source) g_source_remove(w->leave_source);
    if (w->place_source) g_source_remove(w->place_source);
    cancel_map(w);
    cancel_release(w);
    g_object_unref(w->content);
    auto it = shell->windows_.find(label);
    std::unique_ptr<Win> gone;
    if (it != shell->windows_.end() && it->second.get() == w) {
      gone = std::move(it->second);
      shell->windows_.erase(it);
    }
    gone.reset();
    shell->drop_context_when_unused();
    auto on_destroyed = shell->handlers_.on_destroyed;
    if (on_destroyed) on_destroyed(label);
  }

  WebWindowOptions options_;
  WebKitWebContext* context_ = nullptr;  // while some window has a view
  guint context_source_ = 0;             // the wait before an unused context goes
  guint give_back_source_ = 0;           // the wait after it went, before memory is given back
  GdkPixbuf* icon_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>> windows_;
  Handlers handlers_;
};

}  // namespace

std::shared_ptr<WindowShell> make_web_windows(WebWindowOptions options) {
  return std::make_shared<WebWindows>(std::move(options));
}

}  // namespace zelto::platform::linux_desktop
