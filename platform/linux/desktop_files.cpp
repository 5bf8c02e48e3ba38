/*
 * Provides the freedesktop file facilities. XdgKnownFolders maps each KnownFolder to a GLib user
 * special directory. GioTrash moves a path to the trash through GIO and reports a failure as a GIO
 * code, an errno and a message. XdgOpener starts its program with one argument through the spawn
 * function, and asks the session bus's FileManager1 to show an item. When that fails, reveal falls
 * back to opening the parent folder. The factories at the end build each one as a shared_ptr.
 */
#include "platform/linux/desktop_files.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/proc/child.hpp"

namespace zelto::platform {
namespace {

class XdgKnownFolders final : public KnownFolders {
 public:
  std::optional<std::string> path(KnownFolder folder) const override {
    // Given an initial value so that a folder outside the switch's cases still names a directory,
    // the desktop.
    GUserDirectory dir = G_USER_DIRECTORY_DESKTOP;
    switch (folder) {
      case KnownFolder::desktop: dir = G_USER_DIRECTORY_DESKTOP; break;
      case KnownFolder::downloads: dir = G_USER_DIRECTORY_DOWNLOAD; break;
      case KnownFolder::documents: dir = G_USER_DIRECTORY_DOCUMENTS; break;
      case KnownFolder::pictures: dir = G_USER_DIRECTORY_PICTURES; break;
      case KnownFolder::videos: dir = G_USER_DIRECTORY_VIDEOS; break;
    }
    const char* p = g_get_user_special_dir(dir);
    // An unset user directory, null or empty, is answered as none.
    if (!p || !*p) return std::nullopt;
    return std::string(p);
  }
};

// The system error a GIO code stands for: the reverse of
// g_io_error_from_errno where GIO has one; 0 for GIO's own codes.
int errno_of_gio(int code) {
  switch (code) {
    case G_IO_ERROR_NOT_FOUND: return ENOENT;
    case G_IO_ERROR_EXISTS: return EEXIST;
    case G_IO_ERROR_IS_DIRECTORY: return EISDIR;
    case G_IO_ERROR_NOT_DIRECTORY: return ENOTDIR;
    case G_IO_ERROR_NOT_EMPTY: return ENOTEMPTY;
    case G_IO_ERROR_FILENAME_TOO_LONG: return ENAMETOOLONG;
    case G_IO_ERROR_TOO_MANY_LINKS: return ELOOP;
    case G_IO_ERROR_NO_SPACE: return ENOSPC;
    case G_IO_ERROR_INVALID_ARGUMENT: return EINVAL;
    case G_IO_ERROR_PERMISSION_DENIED: return EACCES;
    case G_IO_ERROR_NOT_SUPPORTED: return ENOTSUP;
    case G_IO_ERROR_NOT_MOUNTED: return ENODEV;
    case G_IO_ERROR_READ_ONLY: return EROFS;
    case G_IO_ERROR_TIMED_OUT: return ETIMEDOUT;
    case G_IO_ERROR_BUSY: return EBUSY;
    case G_IO_ERROR_WOULD_BLOCK: return EAGAIN;
    case G_IO_ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case G_IO_ERROR_HOST_UNREACHABLE: return EHOSTUNREACH;
    case G_IO_ERROR_NETWORK_UNREACHABLE: return ENETUNREACH;
    case G_IO_ERROR_CONNECTION_REFUSED: return ECONNREFUSED;
    case G_IO_ERROR_BROKEN_PIPE: return EPIPE;
    case G_IO_ERROR_NOT_CONNECTED: return ENOTCONN;
    case G_IO_ERROR_CANCELLED: return ECANCELED;
#if GLIB_CHECK_VERSION(2, 74, 0)
    // The guard is needed because this code exists only from GLib 2.74. Like NOT_MOUNTED, it maps
    // to ENODEV, so the reverse is not one-to-one.
    case G_IO_ERROR_NO_SUCH_DEVICE: return ENODEV;
#endif
    // With 0, GioTrash keeps the injected errno for a fault and leaves err at 0 for a GIO failure.
    default: return 0;
  }
}

class GioTrash final : public Trash {
 public:
  explicit GioTrash(std::function<int(const std::string&)> fault) : fault_(std::move(fault)) {}

  std::optional<TrashFailure> trash(const std::string& path) override {
    // A nonzero fault stops before any file is touched. For example, ENOENT becomes
    // G_IO_ERROR_NOT_FOUND, maps back to ENOENT, and g_strerror gives the message.
    if (int err = fault_ ? fault_(path) : 0) {
      // As GIO answers when the system call under it fails so.
      const int code = g_io_error_from_errno(err);
      // When the code has no reverse (0), the injected errno is kept as it came.
      return TrashFailure{code, errno_of_gio(code) ? errno_of_gio(code) : err, g_strerror(err)};
    }
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    gboolean ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (ok) return std::nullopt;
    // These are the answers when GIO gives no GError: a generic code, errno 0 and a fixed message.
    TrashFailure failure{G_IO_ERROR_FAILED, 0, "g_file_trash failed"};
    if (error) {
      failure.code = error->code;
      // Only GIO-domain errors get an errno; other domains keep 0 but carry their own code and
      // message.
      if (error->domain == G_IO_ERROR) failure.err = errno_of_gio(error->code);
      if (error->message) failure.message = error->message;
      // The message is copied into the std::string before the GError is freed.
      g_error_free(error);
    }
    return failure;
  }

 private:
  std::function<int(const std::string&)> fault_;
};

// A path as xdg-open's one argument: a relative one that begins with "-"
// would be read as an option, so "./" goes in front (the same file).
std::string path_argument(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }

bool spawn_child(const std::vector<std::string>& argv, std::function<void()> ended) {
  // An empty argv has nothing to run and counts as a failed start.
  if (argv.empty()) return false;
  proc::Command cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  try {
    proc::spawn_detached(cmd, std::move(ended));
    return true;
  } catch (const proc::StartError&) {
    return false;  // nothing to open with: as on a desktop without a handler
  }
}

class XdgOpener final : public Opener {
 public:
  // An empty spawn function falls back to spawn_child.
  XdgOpener(SpawnDetached spawn, std::chrono::milliseconds timeout, std::string program)
      : spawn_(spawn ? std::move(spawn) : SpawnDetached(spawn_child)),
        timeout_(timeout),
        program_(std::move(program)) {}

  // Whether the start succeeded is not reported here.
  void open_with_shell(const std::string& path) override { start(path_argument(path), nullptr); }

  bool open_in_file_manager(const std::string& folder) override {
    std::error_code ec;
    // Creation errors are ignored; the program is started either way.
    std::filesystem::create_directories(folder, ec);
    return start(path_argument(folder), nullptr);
  }

  bool open_url(const std::string& url, std::function<void()> ended) override {
    // Only http and https URLs are opened; any other scheme returns false without starting
    // anything.
    if (!url.starts_with("https:") && !url.starts_with("http:")) return false;
    return start(url, std::move(ended));
  }

  void reveal(const std::string& path) override {
    if (show_items(path)) return;
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    std::size_t slash = parent.rfind('/');
    // Trailing slashes are trimmed, never past the first character, then the path is cut at the
    // last slash: "/a/b/" gives "/a", "/a" gives "/", "b" gives "." and "/" stays "/".
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    open_with_shell(parent);
  }

 private:
  bool show_items(const std::string& path) {
    GError* error = nullptr;
    // The session bus is fetched synchronously on each call; without it, reveal falls back to the
    // parent folder.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      if (error) g_error_free(error);
      return false;
    }
    // g_filename_to_uri needs an absolute path, so a relative one fails here and reveal falls
    // back.
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) {
      g_object_unref(bus);
      return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    // This call blocks for at most timeout_ in milliseconds, with an empty startup id as the
    // second argument.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(timeout_.count()), nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      if (error) g_error_free(error);
      return false;
    }
    // The reply's contents are unused; any reply counts as shown.
    g_variant_unref(reply);
    return true;
  }

  bool start(std::string argument, std::function<void()> ended) {
    // The child's argv is always two items: the program, then the single argument.
    return spawn_({program_, std::move(argument)}, std::move(ended));
  }

  SpawnDetached spawn_;
  std::chrono::milliseconds timeout_;
  std::string program_;
};

}  // namespace

std::shared_ptr<KnownFolders> make_xdg_known_folders() { return std::make_shared<XdgKnownFolders>(); }
std::shared_ptr<Trash> make_gio_trash(std::function<int(const std::string&)> fault) {
  return std::make_shared<GioTrash>(std::move(fault));
}
std::shared_ptr<Opener> make_xdg_opener(SpawnDetached spawn, std::chrono::milliseconds dbus_timeout,
                                        std::string program) {
  return std::make_shared<XdgOpener>(std::move(spawn), dbus_timeout, std::move(program));
}

}  // namespace zelto::platform
