#include "platform/credentials/secret_service_store.hpp"

#include "platform/credentials/keyring_prompt.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <stop_token>
#include <utility>

namespace palisor::credentials {
namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr std::string_view kNoSecret = "the service did not hand out the secret";

// The schema of our entries: two string attributes. The schema's name is not matched on lookup,
// so an entry made by another tool with the same two attributes is the same entry.
const SecretSchema* schema() {
  static const SecretSchema instance = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "com.palisor.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &instance;
}

// The two attributes of an entry; the table borrows the texts.
GHashTable* entry_attributes(const std::string& service, const std::string& account) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attributes;
}

enum class KeyringTrouble { NoService, Locked, Dismissed, Silent, Stopped, Failed };

// What a failure means to the user. A bus that cannot be reached, a name that no one owns and
// no one can start, and a service that left the bus all read as no keyring service.
KeyringTrouble trouble_of(const GError& error) {
  if (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_IS_LOCKED) return KeyringTrouble::Locked;
  if (error.domain == prompt_error_quark()) {
    return error.code == static_cast<gint>(PromptError::Dismissed) ? KeyringTrouble::Dismissed
                                                                  : KeyringTrouble::Failed;
  }
  if (error.domain == G_IO_ERROR) {
    return error.code == G_IO_ERROR_TIMED_OUT ? KeyringTrouble::Silent : KeyringTrouble::NoService;
  }
  if (error.domain == G_SPAWN_ERROR) return KeyringTrouble::NoService;
  if (error.domain != G_DBUS_ERROR) return KeyringTrouble::Failed;
  switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return KeyringTrouble::NoService;
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT: return KeyringTrouble::Silent;
    default: return KeyringTrouble::Failed;
  }
}

std::string_view user_text(KeyringTrouble trouble) {
  switch (trouble) {
    case KeyringTrouble::NoService: return kNoKeyringServiceText;
    case KeyringTrouble::Locked: return kKeyringLockedText;
    case KeyringTrouble::Dismissed: return kKeyringDismissedText;
    case KeyringTrouble::Silent: return kKeyringSilentText;
    case KeyringTrouble::Stopped: return kKeyringStoppedText;
    case KeyringTrouble::Failed: break;
  }
  return kKeyringFailedText;
}

// Keeps the result of an asynchronous call in the slot its user data points at.
void keep_result(GObject*, GAsyncResult* result, gpointer slot) {
  *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
}

std::atomic<void (*)()> g_operation_end_hook{nullptr};

// One operation's wait for the service, libsecret's synchronous calls done its own way with a
// bound: the store's main context is this thread's default while the operation lasts, so the
// asynchronous calls made meanwhile complete on it, and a timer on that context cancels the
// operation's cancellable once `within` has passed. The bound counts the service's own answers
// only: while a prompt is with the person (pause() to resume()) the timer is off. The caller's stop
// cancels the same cancellable, from whichever thread asks it. A cancelled call completes at once
// with G_IO_ERROR_CANCELLED, and so does a prompt's wait (keyring_prompt), so every wait here ends
// by the bound or the stop, whichever comes first, unless a person is answering.
class BoundedWait {
 public:
  BoundedWait(GMainContext* context, const CallLimit& limit)
      : context_(context),
        cancellable_(g_cancellable_new()),
        within_(limit.within),
        left_us_(std::max<gint64>(std::chrono::microseconds(limit.within).count(), 0)),
        on_stop_(std::in_place, limit.stop, Stop{cancellable_, &stopped_}) {
    g_main_context_push_thread_default(context_);
    resume();
  }
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;
  ~BoundedWait() {
    // The stop's callback goes first; a stop asked on another thread right now has ended its
    // cancel once this returns, and no later stop reaches the cancellable.
    on_stop_.reset();
    pause();
    g_object_unref(cancellable_);
    if (auto hook = g_operation_end_hook.load()) hook();
    g_main_context_pop_thread_default(context_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  // Whether the bound passed before the operation ended.
  bool timed_out() const { return timed_out_; }
  // Whether the caller's stop came before the operation ended.
  bool stopped() const { return stopped_.load(); }
  std::chrono::milliseconds within() const { return within_; }

  // Takes the timer off, keeping what is left of the bound.
  void pause() {
    if (timer_ == nullptr) return;
    left_us_ = std::max<gint64>(deadline_us_ - g_get_monotonic_time(), 0);
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }
  // Puts the timer on again for what was left of the bound.
  void resume() {
    if (timer_ != nullptr || timed_out_) return;
    deadline_us_ = g_get_monotonic_time() + left_us_;
    const gint64 millis = (left_us_ + 999) / 1000;
    timer_ = g_timeout_source_new(static_cast<guint>(std::min<gint64>(millis, G_MAXUINT)));
    g_source_set_callback(timer_, &BoundedWait::bound_passed, this, nullptr);
    g_source_attach(timer_, context_);
  }

  // Runs the context until the call that was handed `slot` (through keep_result) has completed;
  // answers its result, which the caller unrefs.
  GAsyncResult* result(GAsyncResult*& slot) const {
    while (slot == nullptr) g_main_context_iteration(context_, TRUE);
    return slot;
  }

 private:
  // Cancels the operation on the thread that asks the stop; GLib wakes the waiting context.
  struct Stop {
    GCancellable* cancellable;
    std::atomic<bool>* stopped;
    void operator()() const noexcept {
      stopped->store(true);
      g_cancellable_cancel(cancellable);
    }
  };

  static gboolean bound_passed(gpointer self) {
    auto* wait = static_cast<BoundedWait*>(self);
    wait->timed_out_ = true;
    g_source_unref(wait->timer_);
    wait->timer_ = nullptr;
    g_cancellable_cancel(wait->cancellable_);
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;  // while the bound runs
  std::chrono::milliseconds within_;
  gint64 left_us_;           // of the bound, while the timer is off
  gint64 deadline_us_ = 0;   // monotonic, while the timer runs
  bool timed_out_ = false;
  std::atomic<bool> stopped_{false};
  // Reset first in the destructor, before the cancellable it cancels is given back.
  std::optional<std::stop_callback<Stop>> on_stop_;
};

// The result of one asynchronous call, given back to GLib when it goes.
struct AsyncResult {
  GAsyncResult* slot = nullptr;
  AsyncResult() = default;
  AsyncResult(const AsyncResult&) = delete;
  AsyncResult& operator=(const AsyncResult&) = delete;
  ~AsyncResult() {
    if (slot != nullptr) g_object_unref(slot);
  }
};

}  // namespace

void set_operation_end_hook(void (*hook)()) { g_operation_end_hook.store(hook); }

// The store's own connection to the Secret Service: a proxy made for this store alone (libsecret's
// shared proxy is never refreshed in a program that runs no GLib main loop), the unique bus name
// that owned the service when it was made, and the main context its calls complete on (the
// proxy's signals queue there too and are dispatched by the next operation's wait). It is told of
// the proxy's prompts: the running operation's bound waits while the person answers one.
struct SecretServiceStore::Connection final : PromptWatch {
  const Diagnostic& diagnostic;
  GMainContext* context = g_main_context_new();
  SecretService* service = nullptr;
  std::string owner;
  BoundedWait* wait = nullptr;  // the running operation's, while one runs

  explicit Connection(const Diagnostic& told) : diagnostic(told) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override {
    drop();
    g_main_context_unref(context);
  }

  void prompt_shown() override {
    if (wait != nullptr) wait->pause();
    tell(Note::Prompt, std::string(kKeyringPromptWaitText));
  }
  void prompt_ended() override {
    if (wait != nullptr) wait->resume();
  }

  void tell(Note note, const std::string& line) const {
    if (diagnostic) diagnostic(note, line);
  }

  void drop() {
    if (service != nullptr) {
      set_prompt_watch(service, nullptr);
      g_object_unref(service);
    }
    service = nullptr;
    owner.clear();
  }

  // The user's text of a failed operation; the error is freed and its detail told. An operation
  // that the caller's stop ended is that, and one whose bound passed is a keyring that did not
  // answer, whatever its cancelled call says. Any failure but a locked keyring or a dismissed
  // prompt drops the connection, so the next operation connects anew.
  std::string failed(std::string_view operation, GError* error) {
    const bool stopped = wait != nullptr && wait->stopped();
    const bool silent = !stopped && wait != nullptr && wait->timed_out();
    const KeyringTrouble trouble =
        stopped ? KeyringTrouble::Stopped : (silent ? KeyringTrouble::Silent : trouble_of(*error));
    const std::string detail = fmt::format("({} {}): {}", g_quark_to_string(error->domain), error->code,
                                           error->message != nullptr ? error->message : "");
    if (stopped) {
      tell(Note::Failure, fmt::format("keyring {} failed: the program is ending {}", operation, detail));
    } else if (silent) {
      tell(Note::Failure,
           fmt::format("keyring {} failed: no answer within {} ms {}", operation, wait->within().count(), detail));
    } else {
      tell(Note::Failure, fmt::format("keyring {} failed {}", operation, detail));
    }
    g_error_free(error);
    if (trouble != KeyringTrouble::Locked && trouble != KeyringTrouble::Dismissed) drop();
    return std::string(user_text(trouble));
  }

  // A failure that the service reported without an error of its own.
  std::string failed(std::string_view operation, std::string_view what) {
    tell(Note::Failure, fmt::format("keyring {} failed: {}", operation, what));
    drop();
    return std::string(kKeyringFailedText);
  }

  // Who owns the service's name on `bus` now: its unique name, or empty when no one does.
  std::expected<std::string, GError*> name_owner(GDBusConnection* bus) const {
    AsyncResult call;
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, wait->cancellable(), keep_result, &call.slot);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, wait->result(call.slot), &error);
    if (reply == nullptr) {
      if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        g_error_free(error);
        return std::string();
      }
      return std::unexpected(error);
    }
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string owner_now(name);
    g_variant_unref(reply);
    return owner_now;
  }

  // The service for the next operation: the held proxy while the owner it was made with still
  // owns the name, else a new one; or the user's text of why there is none.
  std::expected<SecretService*, std::string> current(std::string_view operation) {
    if (service != nullptr) {
      auto now = name_owner(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)));
      if (!now) return std::unexpected(failed(operation, now.error()));
      if (*now == owner) return service;
      tell(Note::Connection, fmt::format("the keyring service's owner changed ({} to {}); connecting anew", owner,
                                         now->empty() ? "none" : *now));
      drop();
    }
    AsyncResult opened;
    secret_service_open(prompting_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, wait->cancellable(),
                        keep_result, &opened.slot);
    GError* error = nullptr;
    SecretService* made = secret_service_open_finish(wait->result(opened.slot), &error);
    if (made == nullptr) {
      return std::unexpected(error != nullptr ? failed(operation, error)
                                              : failed(operation, "no connection to the Secret Service"));
    }
    if (error != nullptr) g_error_free(error);
    service = made;
    set_prompt_watch(service, this);
    // Asked of the bus, not of the proxy: a service that the bus started for this connection
    // reached the proxy's record only in a signal that no main loop here delivers.
    auto first = name_owner(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)));
    if (!first) return std::unexpected(failed(operation, first.error()));
    owner = std::move(*first);
    tell(Note::Connection, fmt::format("connected to the keyring service {}", owner));
    return service;
  }

  // The running operation's wait, known to the connection while it lasts.
  class Scope {
   public:
    Scope(Connection& connection, const CallLimit& limit) : connection_(connection), wait_(connection.context, limit) {
      connection_.wait = &wait_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { connection_.wait = nullptr; }
    const BoundedWait& wait() const { return wait_; }

   private:
    Connection& connection_;
    BoundedWait wait_;
  };
};

SecretServiceStore::SecretServiceStore(Diagnostic diagnostic)
    : diagnostic_(std::move(diagnostic)), connection_(std::make_unique<Connection>(diagnostic_)) {}

SecretServiceStore::~SecretServiceStore() = default;

std::expected<std::optional<std::string>, std::string> SecretServiceStore::get_within(
    const std::string& service, const std::string& account, const CallLimit& limit) {
  std::lock_guard lock(mutex_);
  const Connection::Scope scope(*connection_, limit);
  const BoundedWait& wait = scope.wait();
  auto secrets = connection_->current("read");
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  GError* error = nullptr;
  GHashTable* attributes = entry_attributes(service, account);
  // Every matching item, locked ones included: a locked collection that holds the entry must not
  // read as "no entry".
  AsyncResult searched;
  secret_service_search(*secrets, schema(), attributes, SECRET_SEARCH_ALL, wait.cancellable(), keep_result,
                        &searched.slot);
  GList* items = secret_service_search_finish(*secrets, wait.result(searched.slot), &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(connection_->failed("read", error));
  }
  // Matches that are all locked are unlocked first, which the service may do through a prompt
  // that waits for the person; a dismissed prompt is the operation's failure.
  bool all_locked = items != nullptr;
  for (GList* at = items; at != nullptr && all_locked; at = at->next) {
    all_locked = secret_item_get_locked(static_cast<SecretItem*>(at->data)) != FALSE;
  }
  if (all_locked) {
    AsyncResult unlocked;
    secret_service_unlock(*secrets, items, wait.cancellable(), keep_result, &unlocked.slot);
    if (secret_service_unlock_finish(*secrets, wait.result(unlocked.slot), nullptr, &error) < 0 || error != nullptr) {
      g_list_free_full(items, g_object_unref);
      return std::unexpected(error != nullptr ? connection_->failed("read", error)
                                              : connection_->failed("read", "the service did not unlock the entry"));
    }
  }

  std::expected<std::optional<std::string>, std::string> result = std::optional<std::string>{};
  bool only_locked = items != nullptr;
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) continue;
    only_locked = false;
    AsyncResult loaded;
    secret_item_load_secret(item, wait.cancellable(), keep_result, &loaded.slot);
    if (!secret_item_load_secret_finish(item, wait.result(loaded.slot), &error)) {
      result = std::unexpected(error != nullptr ? connection_->failed("read", error)
                                                : connection_->failed("read", kNoSecret));
      break;
    }
    // The value lives in libsecret's non-pageable memory until it is released.
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      result = std::unexpected(connection_->failed("read", kNoSecret));
      break;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    result = std::optional<std::string>(std::in_place, bytes, length);
    secret_value_unref(value);
    break;
  }
  g_list_free_full(items, g_object_unref);
  if (only_locked) {
    connection_->tell(Note::Failure, "keyring read failed: every entry found is in a locked collection");
    return std::unexpected(std::string(kKeyringLockedText));
  }
  return result;
}

std::expected<void, std::string> SecretServiceStore::set_within(const std::string& service,
                                                                const std::string& account, const std::string& value,
                                                                const CallLimit& limit) {
  std::lock_guard lock(mutex_);
  const Connection::Scope scope(*connection_, limit);
  const BoundedWait& wait = scope.wait();
  auto secrets = connection_->current("write");
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  GError* error = nullptr;
  const std::string label = service + " " + account;
  GHashTable* attributes = entry_attributes(service, account);
  // The value is copied into libsecret's non-pageable memory; an item of the default collection
  // with the same attributes is replaced.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  AsyncResult stored_result;
  secret_service_store(*secrets, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                       wait.cancellable(), keep_result, &stored_result.slot);
  const gboolean stored = secret_service_store_finish(*secrets, wait.result(stored_result.slot), &error);
  secret_value_unref(secret);
  g_hash_table_unref(attributes);
  if (error != nullptr) return std::unexpected(connection_->failed("write", error));
  if (!stored) return std::unexpected(connection_->failed("write", "the service did not store the secret"));
  return {};
}

std::expected<void, std::string> SecretServiceStore::remove_within(const std::string& service,
                                                                   const std::string& account,
                                                                   const CallLimit& limit) {
  std::lock_guard lock(mutex_);
  const Connection::Scope scope(*connection_, limit);
  const BoundedWait& wait = scope.wait();
  auto secrets = connection_->current("removal");
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  GError* error = nullptr;
  GHashTable* attributes = entry_attributes(service, account);
  // Answers false without an error when there was no such entry, which is success here.
  AsyncResult cleared;
  secret_service_clear(*secrets, schema(), attributes, wait.cancellable(), keep_result, &cleared.slot);
  (void)secret_service_clear_finish(*secrets, wait.result(cleared.slot), &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) return std::unexpected(connection_->failed("removal", error));
  return {};
}

}  // namespace palisor::credentials
