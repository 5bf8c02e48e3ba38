// The wrapping key of the protected AI key: in the Secret Service's default
// collection through libsecret when a Secret Service is on the session bus,
// else in a private file under the user's state folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "core/crypto/aead.hpp"
#include "core/crypto/base64.hpp"
#include "core/crypto/bytes.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"
#include "core/util/read_all.hpp"
#include "platform/linux/key_protection.hpp"

namespace zelto::platform {

using ports::DataProtection;
using ports::KEYRING_ERROR_PREFIX;
using ports::KEY_CORRUPT_TEXT;
using ports::KEY_MISSING_TEXT;

namespace {

namespace fs = std::filesystem;
using WrappingKey = std::array<std::uint8_t, 32>;

// unprotect() rejects a blob shorter than this header plus nonce and tag before it reads the
// location byte at index 4.
constexpr std::size_t HEADER_LEN = 5;  // magic and location: the associated data

// Every keyring error text starts with KEYRING_ERROR_PREFIX. Being [[noreturn]], it can end a
// failing branch.
[[noreturn]] void keyring_failure(const std::string& reason) { throw Error(KEYRING_ERROR_PREFIX + reason); }

// ------------------------------------------------------------------ keyring

// A Secret Service client that refuses every prompt: a locked keyring or one
// that asks for confirmation fails at once instead of waiting for a dialog.
struct NoPromptService {
  // The subclass adds no fields. The parent instance must come first so GObject can treat the
  // object as a SecretService.
  SecretService parent;
};
struct NoPromptServiceClass {
  SecretServiceClass parent_class;
};

GQuark no_prompt_quark() { return g_quark_from_static_string("zelto-key-protection"); }
constexpr const char* PROMPT_REFUSED = "密钥环需要用户确认，已拒绝";

// Any synchronous libsecret step that needs a prompt fails here with this error, which
// KeyringCall::check then throws.
GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, no_prompt_quark(), 1, PROMPT_REFUSED);
  return nullptr;
}

// The error is stored in a GTask that delivers it to the callback. The function's own reference is
// dropped at once.
void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, nullptr, callback, user_data);
  g_task_return_new_error(task, no_prompt_quark(), 1, "%s", PROMPT_REFUSED);
  g_object_unref(task);
}

// Hands back the error stored by refuse_prompt_async: null with `error` set.
GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Replaces the three prompt hooks of SecretServiceClass, so every prompt path of this service is
// refused.
void no_prompt_service_class_init(gpointer klass, gpointer) {
  auto* service_class = reinterpret_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  service_class->prompt_finish = refuse_prompt_finish;
}

// The function-local static registers the type only once, even across threads; registering the
// same name twice would fail.
GType no_prompt_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "ZeltoNoPromptSecretService", sizeof(NoPromptServiceClass), no_prompt_service_class_init,
      sizeof(NoPromptService), nullptr, GTypeFlags(0));
  return type;
}

// A single string attribute, "purpose". The entry with a null name ends the attribute list, and
// the trailing nulls fill the reserved fields.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {KEYRING_SCHEMA,
                                      SECRET_SCHEMA_NONE,
                                      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Drops one GObject reference; it tolerates null because failed libsecret calls return null.
template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Cancels the calls of one keyring operation once its time is up.
class Deadline {
 public:
  // The timer waits for the limit or until the destructor sets done_. On timeout it sets expired_
  // before cancelling, so a call that fails from the cancellation already sees expired() as true.
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  // done_ is set under the mutex so the wait's predicate sees it, and the join ensures the thread
  // has finished before cancellable_ is released.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
  }
  GCancellable* cancellable() { return cancellable_.get(); }
  bool expired() const { return expired_; }

 private:
  GPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread timer_;
};

// One deadline covers every call of one keyring operation together. For example, with 5000 ms,
// opening the service, finding the collection, searching and storing all share those 5000 ms.
class KeyringCall {
 public:
  explicit KeyringCall(std::chrono::milliseconds limit) : limit_(limit), deadline_(limit) {}
  GCancellable* cancellable() { return deadline_.cancellable(); }
  // Throws the keyring error for a failed step.
  void check(GError* error) {
    if (!error) return;
    std::unique_ptr<GError, ErrorFree> owned(error);
    // A failure after the deadline passed is reported as no answer within the limit, for example
    // 5000 ms, rather than with GLib's cancellation message.
    if (deadline_.expired()) keyring_failure("密钥环在 " + std::to_string(limit_.count()) + " 毫秒内没有回应");
    keyring_failure(owned->message ? owned->message : "unknown error");
  }

 private:
  std::chrono::milliseconds limit_;
  Deadline deadline_;
};

// The table borrows static strings and frees nothing; each caller unrefs it after its call.
GHashTable* purpose_attributes() {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("purpose"), const_cast<char*>(KEYRING_PURPOSE));
  return attrs;
}

// Only base64 text of exactly 32 bytes is a key. Bad base64 throws Error and, like a wrong length,
// gives none.
std::optional<WrappingKey> decode_key_text(std::string_view text) {
  try {
    crypto::Bytes bytes = crypto::base64_decode(text);
    if (bytes.size() != 32) return std::nullopt;
    WrappingKey key;
    std::memcpy(key.data(), bytes.data(), 32);
    return key;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The wrapping key in the default collection; with `create`, a new one is
// stored when there is none (or what is there is not a key).
std::optional<WrappingKey> keyring_key(std::chrono::milliseconds limit, bool create) {
  KeyringCall call(limit);
  GError* error = nullptr;
  // Opening with a session lets secrets be loaded in the search below; the no-prompt type makes
  // any prompt fail.
  GPtr<SecretService> service(secret_service_open_sync(no_prompt_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                       call.cancellable(), &error));
  call.check(error);
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), "default", SECRET_COLLECTION_NONE,
                                                                     call.cancellable(), &error));
  call.check(error);
  // A missing "default" alias gives null without an error, so it is checked separately.
  if (!collection) keyring_failure("没有默认的密钥环");
  // A locked collection is refused at once, since unlocking it would need a prompt.
  if (secret_collection_get_locked(collection.get())) keyring_failure("默认密钥环已锁定");

  GHashTable* attrs = purpose_attributes();
  GList* found = secret_collection_search_sync(collection.get(), key_schema(), attrs, SECRET_SEARCH_LOAD_SECRETS,
                                               call.cancellable(), &error);
  g_hash_table_unref(attrs);
  std::optional<WrappingKey> key;
  // The first item whose secret decodes to a key wins; items holding anything else are skipped.
  for (GList* l = found; l && !key; l = l->next) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
    if (!value) continue;
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    key = decode_key_text(std::string_view(bytes, len));
    secret_value_unref(value);
  }
  g_list_free_full(found, g_object_unref);
  // The search error is checked only after the list is freed, so a throw leaks nothing.
  call.check(error);
  if (key || !create) return key;

  // The new key is stored as base64 text. REPLACE overwrites an item with the same attributes,
  // such as one that did not decode.
  WrappingKey fresh;
  crypto::random_fill(fresh);
  std::string text = crypto::base64_encode(fresh);
  SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
  attrs = purpose_attributes();
  GPtr<SecretItem> item(secret_item_create_sync(collection.get(), key_schema(), attrs, "Zelto AI key protection",
                                                value, SECRET_ITEM_CREATE_REPLACE, call.cancellable(), &error));
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  call.check(error);
  return fresh;
}

// Whether a Secret Service owns its name on the session bus or can be started
// there. Without a bus address in the environment the bus is never touched
// (GLib would otherwise try to launch one).
bool secret_service_on_bus(const program::EnvLookup& env, std::chrono::milliseconds limit) {
  // The session bus is contacted only when an address is set or $XDG_RUNTIME_DIR/bus is a socket;
  // otherwise GLib could try to launch a bus.
  auto address = env("DBUS_SESSION_BUS_ADDRESS");
  bool have_bus = address && !address->empty();
  if (!have_bus) {
    auto runtime = env("XDG_RUNTIME_DIR");
    struct stat st {};
    have_bus = runtime && !runtime->empty() && ::stat((fs::path(*runtime) / "bus").c_str(), &st) == 0 &&
               S_ISSOCK(st.st_mode);
  }
  if (!have_bus) return false;

  Deadline deadline(limit);
  GError* error = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error));
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The shared connection must not end the program when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  // Each D-Bus call gets the full limit as its timeout, while the shared deadline also cancels
  // both calls once that much time has passed in total.
  const int timeout_ms = static_cast<int>(limit.count());
  auto ask = [&](const char* method, GVariant* args, const char* reply_type) -> GVariant* {
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, deadline.cancellable(), &error);
    g_clear_error(&error);
    return reply;
  };
  const char* name = "org.freedesktop.secrets";
  // A name that already has an owner means a running Secret Service.
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", name), "(b)")) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) return true;
  }
  bool activatable = false;
  // Otherwise the service counts as present only if the bus can start it on demand; any failed
  // query counts as absent.
  if (GVariant* names = ask("ListActivatableNames", nullptr, "(as)")) {
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* entry = nullptr;
    while (g_variant_iter_loop(iter, "&s", &entry)) {
      if (std::strcmp(entry, name) == 0) activatable = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  return activatable;
}

// ------------------------------------------------------------------ file

class FileKeyError : public Error {
 public:
  using Error::Error;
};

[[noreturn]] void file_failure(const fs::path& path, int err) {
  throw FileKeyError(path.string() + ": " + os_error_text(err));
}

// A relative XDG_STATE_HOME falls through to $HOME/.local/state.
fs::path state_folder(const program::EnvLookup& env) {
  auto state = env("XDG_STATE_HOME");
  // The base-directory rules ignore a relative value.
  if (state && !state->empty() && (*state)[0] == '/') return fs::path(*state) / "Kelvornad";
  auto home = env("HOME");
  if (!home || home->empty()) throw FileKeyError("HOME is not set: no folder for the key-protection file");
  return fs::path(*home) / ".local" / "state" / "Kelvornad";
}

// Opens the private folder (made when `create`), refusing a symbolic link or
// a folder of another user, and narrowing a wider mode to 0700. -1 with
// ENOENT when it does not exist and may not be made.
int open_private_folder(const fs::path& folder, bool create) {
  // Each missing component is made with mode 0700, and EEXIST is ignored. Components that already
  // exist keep their modes; only the final folder is checked below.
  if (create) {
    fs::path partial;
    for (const fs::path& part : folder) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) file_failure(partial, errno);
    }
  }
  // O_NOFOLLOW makes the open fail on a symbolic link in the final component, and O_DIRECTORY on a
  // non-folder; both end in file_failure.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && !create) return -1;
    file_failure(folder, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    file_failure(folder, err);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    throw FileKeyError(folder.string() + ": 不属于当前用户");
  }
  // fchmod acts on the opened descriptor, so the mode is narrowed on the very folder whose owner
  // was just checked.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    file_failure(folder, err);
  }
  return fd;
}

// The key in the file, or none when there is no file. A file that is not
// ours or not a key is an error.
std::optional<WrappingKey> read_key_file(int dir, const fs::path& path) {
  // O_NONBLOCK keeps the open from blocking on a FIFO placed under this name; the S_ISREG check
  // then refuses it.
  int fd = ::openat(dir, KEY_FILE_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    file_failure(path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    file_failure(path, err);
  }
  std::string why;
  if (!S_ISREG(st.st_mode)) why = "不是普通文件";
  else if (st.st_uid != ::geteuid()) why = "不属于当前用户";
  else if (st.st_size != 32) why = "不是有效的密钥文件";
  if (!why.empty()) {
    ::close(fd);
    throw FileKeyError(path.string() + ": " + why);
  }
  // Narrowing the mode to 0600 is attempted, and its failure is ignored.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::string data;
  int err = read_all(fd, data);
  ::close(fd);
  if (err != 0) file_failure(path, err);
  // Checked again after reading, since the file can change between fstat and read.
  if (data.size() != 32) throw FileKeyError(path.string() + ": 不是有效的密钥文件");
  WrappingKey key;
  std::memcpy(key.data(), data.data(), 32);
  return key;
}

std::optional<WrappingKey> file_key(const program::EnvLookup& env, bool create) {
  const fs::path folder = state_folder(env);
  const fs::path path = folder / KEY_FILE_NAME;
  int dir = open_private_folder(folder, create);
  if (dir < 0) return std::nullopt;
  // Closes the folder descriptor on every return and every throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir};

  if (auto key = read_key_file(dir, path)) return key;
  if (!create) return std::nullopt;

  WrappingKey fresh;
  crypto::random_fill(fresh);
  // O_EXCL lets only one process create the file. A process that gets EEXIST reads the other one's
  // key instead.
  int fd = ::openat(dir, KEY_FILE_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another process made it first: use that one.
    if (errno == EEXIST) {
      if (auto key = read_key_file(dir, path)) return key;
    }
    file_failure(path, errno);
  }
  std::size_t done = 0;
  // Short writes continue from `done`, EINTR is retried, and a zero-byte write counts as EIO.
  while (done < fresh.size()) {
    ssize_t n = ::write(fd, fresh.data() + done, fresh.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlinkat(dir, KEY_FILE_NAME, 0);
      file_failure(path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The file's data is synced before close, and the folder is synced afterwards so the new entry
  // persists; a failed folder sync is ignored.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dir, KEY_FILE_NAME, 0);
    file_failure(path, err);
  }
  ::fsync(dir);
  return fresh;
}

// ------------------------------------------------------------------ sealing

class KeyProtection final : public DataProtection {
 public:
  explicit KeyProtection(KeyProtectionOptions options) : options_(std::move(options)) {
    if (!options_.env) options_.env = program::process_env();
  }

  std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain) override {
    std::lock_guard lock(mutex_);
    // The place is chosen anew on each call by probing the bus, so blobs sealed at different times
    // can name different places.
    const std::uint8_t where =
        secret_service_on_bus(options_.env, options_.keyring_timeout) ? KEY_IN_KEYRING : KEY_IN_FILE;
    // With create set, both sources either return a key or throw, so the dereference always has a
    // value.
    WrappingKey key = *wrapping_key(where, true);
    // Copies the four magic bytes without the terminating NUL, then appends the location byte to
    // complete the header.
    std::vector<std::uint8_t> blob(KEY_BLOB_MAGIC, KEY_BLOB_MAGIC + 4);
    blob.push_back(where);
    crypto::Bytes sealed = crypto::seal(key, std::span(blob.data(), HEADER_LEN), plain);
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
  }

  std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> blob) override {
    // The structure is checked before any key lookup. With the 12-byte nonce and 16-byte tag, the
    // shortest blob is 5 + 12 + 16 = 33 bytes, which is an empty plaintext.
    if (blob.size() < HEADER_LEN + crypto::GCM_NONCE_LEN + crypto::GCM_TAG_LEN ||
        std::memcmp(blob.data(), KEY_BLOB_MAGIC, 4) != 0 || (blob[4] != KEY_IN_KEYRING && blob[4] != KEY_IN_FILE)) {
      throw Error(KEY_CORRUPT_TEXT);
    }
    std::lock_guard lock(mutex_);
    // A keyring blob with no cached key and no service on the bus fails at once with a keyring
    // error, without calling libsecret.
    if (blob[4] == KEY_IN_KEYRING && !keyring_cache_ && !secret_service_on_bus(options_.env, options_.keyring_timeout)) {
      keyring_failure("会话总线上没有密钥环服务");
    }
    // create is false: a missing key gives KEY_MISSING_TEXT rather than a fresh key, which could
    // not open this blob.
    std::optional<WrappingKey> key = wrapping_key(blob[4], false);
    if (!key) throw Error(KEY_MISSING_TEXT);
    try {
      // The header is the associated data, so a changed magic or location byte fails
      // authentication like a damaged ciphertext does.
      return crypto::open_sealed(*key, blob.first(HEADER_LEN), blob.subspan(HEADER_LEN));
    } catch (const crypto::DecryptError&) {
      throw Error(KEY_CORRUPT_TEXT);
    }
  }

 private:
  // The key of one place, from the cache once it has been read.
  std::optional<WrappingKey> wrapping_key(std::uint8_t where, bool create) {
    std::optional<WrappingKey>& cached = where == KEY_IN_KEYRING ? keyring_cache_ : file_cache_;
    // Only a found key is cached. A none result is stored as none, so the next call looks again.
    if (cached) return cached;
    if (where == KEY_IN_KEYRING) {
      cached = keyring_key(options_.keyring_timeout, create);
    } else {
      cached = file_key(options_.env, create);
    }
    return cached;
  }

  KeyProtectionOptions options_;
  std::mutex mutex_;
  std::optional<WrappingKey> keyring_cache_;
  std::optional<WrappingKey> file_cache_;
};

}  // namespace

std::shared_ptr<DataProtection> make_key_protection(KeyProtectionOptions options) {
  return std::make_shared<KeyProtection>(std::move(options));
}

}  // namespace zelto::platform
