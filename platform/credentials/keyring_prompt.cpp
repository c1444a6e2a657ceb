/*
 * Replaces the prompt step of libsecret's service proxy with a wait built on GTask and plain D-Bus
 * calls. The prompt_async function registers for the Completed signal, the service's departure and
 * cancellation, and only then asks for the prompt to be shown. Whichever ending arrives first goes
 * through finish, which answers the task, and prompt_finish hands that outcome to libsecret. The
 * callbacks share one PromptCall without a lock, because they all run on the main context that was
 * the thread's default when the prompt began.
 */
#include "platform/credentials/keyring_prompt.hpp"

#include <string>

namespace palisor::credentials {
namespace {

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

// The parent must stay the first member: GObject treats a pointer to this struct as a
// SecretService, and the casts below rely on it.
struct PromptingService {
  SecretService parent;
  PromptWatch* watch;
};

struct PromptingServiceClass {
  SecretServiceClass parent_class;
};

// Generates prompting_service_get_type and binds prompting_service_init and
// prompting_service_class_init by name, so those two names must match the prefix given here.
G_DEFINE_TYPE(PromptingService, prompting_service, SECRET_TYPE_SERVICE)

// One prompt's wait, the task data of the task that answers it. libsecret's own prompt wait is not
// used: it never answers a dismissal as one, it cannot tell when the service has shown the prompt,
// and a cancelled wait still waits for the service's answer to the dismissal.
struct PromptCall {
  PromptWatch* watch = nullptr;
  GDBusConnection* bus = nullptr;
  std::string owner;  // the service's unique name
  std::string path;
  GVariantType* answer_type = nullptr;  // the result's type, or null for any
  guint completed_signal = 0;
  guint owner_watch = 0;
  GSource* cancelled_source = nullptr;
  // Set only by a successful reply to Prompt while the wait still runs, so prompt_ended is told
  // only after a prompt_shown.
  bool shown = false;
  bool over = false;

  ~PromptCall() {
    if (answer_type != nullptr) g_variant_type_free(answer_type);
    g_object_unref(bus);
  }
};

PromptCall* call_of(GTask* task) { return static_cast<PromptCall*>(g_task_get_task_data(task)); }

// Ends the wait once: lets go of the signal, the owner's watch and the cancellation, tells the
// watch of a shown prompt's end, then answers `answer` (a reference taken over) or `error`.
void finish(GTask* task, GVariant* answer, GError* error) {
  PromptCall* call = call_of(task);
  // A late callback can still arrive after the wait has ended; what it hands over is owned here,
  // so it is freed rather than answered twice.
  if (call->over) {
    if (answer != nullptr) g_variant_unref(answer);
    if (error != nullptr) g_error_free(error);
    return;
  }
  call->over = true;
  if (call->completed_signal != 0) g_dbus_connection_signal_unsubscribe(call->bus, call->completed_signal);
  call->completed_signal = 0;
  if (call->owner_watch != 0) g_bus_unwatch_name(call->owner_watch);
  call->owner_watch = 0;
  if (call->cancelled_source != nullptr) {
    g_source_destroy(call->cancelled_source);
    g_source_unref(call->cancelled_source);
    call->cancelled_source = nullptr;
  }
  // Told before the task returns, so a bound paused for the person runs again before the operation
  // goes on.
  if (call->shown && call->watch != nullptr) call->watch->prompt_ended();
  if (error != nullptr) {
    g_task_return_error(task, error);
  } else {
    g_task_return_pointer(task, answer, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  }
}

void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                  gpointer data) {
  GTask* task = G_TASK(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
    return finish(task, nullptr,
                  g_error_new(prompt_error_quark(), static_cast<gint>(PromptError::WrongAnswer),
                              "the prompt's Completed signal carries %s", g_variant_get_type_string(parameters)));
  }
  gboolean dismissed = FALSE;
  GVariant* answer = nullptr;
  g_variant_get(parameters, "(bv)", &dismissed, &answer);
  // Checked before the answer's type, so that a dismissal carrying some other type of value is not
  // reported as WrongAnswer.
  if (dismissed) {
    g_variant_unref(answer);
    return finish(task, nullptr,
                  g_error_new_literal(prompt_error_quark(), static_cast<gint>(PromptError::Dismissed),
                                      "the prompt was dismissed"));
  }
  const GVariantType* wanted = call_of(task)->answer_type;
  if (wanted != nullptr && !g_variant_is_of_type(answer, wanted)) {
    // The error is built before the answer is released, because the type string belongs to the
    // answer. With "ao" wanted and a string received, the text ends in "answered s".
    GError* error = g_error_new(prompt_error_quark(), static_cast<gint>(PromptError::WrongAnswer),
                                "the prompt answered %s", g_variant_get_type_string(answer));
    g_variant_unref(answer);
    return finish(task, nullptr, error);
  }
  finish(task, answer, nullptr);
}

// GLib also calls this when the name already has no owner as the watch starts, so a service that
// left just before is noticed too.
void on_owner_gone(GDBusConnection*, const gchar* name, gpointer data) {
  finish(G_TASK(data), nullptr,
         g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, "%s left the bus during a prompt", name));
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  PromptCall* call = call_of(task);
  if (reply != nullptr) {
    g_variant_unref(reply);
    // Completed or a cancellation may overtake this reply. Reporting the prompt as shown then
    // would pause the bound with no prompt_ended to resume it.
    if (!call->over) {
      call->shown = true;
      if (call->watch != nullptr) call->watch->prompt_shown();
    }
  } else {
    finish(task, nullptr, error);
  }
  g_object_unref(task);
}

// The operation was cancelled (its bound passed, or the program's stop came): the service is asked
// to dismiss the prompt, and the wait ends now, not at the service's answer.
gboolean on_cancelled(GCancellable*, gpointer data) {
  GTask* task = G_TASK(data);
  PromptCall* call = call_of(task);
  // Sent without the operation's cancellable, which is already cancelled and would stop this call
  // as well; with no callback, the reply is ignored.
  g_dbus_connection_call(call->bus, call->owner.c_str(), call->path.c_str(), kPromptInterface, "Dismiss",
                         g_variant_new("()"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                         nullptr);
  finish(task, nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the prompt's wait was cancelled"));
  return G_SOURCE_REMOVE;
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  // The task gets no cancellable, since GTask would then replace an answer that had already
  // arrived with a cancellation error.
  GTask* task = g_task_new(self, nullptr, callback, user_data);
  auto* call = new PromptCall;
  call->watch = reinterpret_cast<PromptingService*>(self)->watch;
  call->bus = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(prompt))));
  gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(prompt));
  call->owner = owner != nullptr ? owner : "";
  g_free(owner);
  call->path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(prompt));
  if (return_type != nullptr) call->answer_type = g_variant_type_copy(return_type);
  g_task_set_task_data(task, call, [](gpointer data) { delete static_cast<PromptCall*>(data); });
  // Nothing is registered yet; finish copes because the ids are still zero and the source is null.
  if (call->owner.empty()) {
    finish(task, nullptr, g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, "no one shows the prompt"));
    g_object_unref(task);
    return;
  }

  // Subscribed before Prompt is called, so a quick Completed cannot be missed. This registration
  // and those below each hold their own task reference, released by g_object_unref.
  call->completed_signal = g_dbus_connection_signal_subscribe(
      call->bus, call->owner.c_str(), kPromptInterface, "Completed", call->path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_completed, g_object_ref(task), g_object_unref);
  call->owner_watch = g_bus_watch_name_on_connection(call->bus, call->owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     nullptr, on_owner_gone, g_object_ref(task), g_object_unref);
  if (cancellable != nullptr) {
    // A source, not a cancelled handler, brings on_cancelled to this context even when another
    // thread cancels.
    call->cancelled_source = g_cancellable_source_new(cancellable);
    g_source_set_callback(call->cancelled_source, G_SOURCE_FUNC(on_cancelled), g_object_ref(task), g_object_unref);
    g_source_attach(call->cancelled_source, g_main_context_get_thread_default());
  }
  // The call that shows the prompt is the service's own answer: the operation's bound still holds.
  g_dbus_connection_call(call->bus, call->owner.c_str(), call->path.c_str(), kPromptInterface, "Prompt",
                         g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable,
                         on_shown, g_object_ref(task));
  // Drops the creator's reference; the registrations and the pending call keep the task alive.
  g_object_unref(task);
}

// The caller takes over the returned reference; on failure the result is null and error is set.
GVariant* prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Both functions are replaced together, because prompt_finish can read only the GTask that
// prompt_async makes.
void prompting_service_class_init(PromptingServiceClass* type) {
  SecretServiceClass* service = &type->parent_class;
  service->prompt_async = prompt_async;
  service->prompt_finish = prompt_finish;
}

void prompting_service_init(PromptingService* self) { self->watch = nullptr; }

}  // namespace

GQuark prompt_error_quark() { return g_quark_from_static_string("palisor-keyring-prompt-error"); }

GType prompting_service_type() { return prompting_service_get_type(); }

// The watch is borrowed and the cast is unchecked. A prompt already running keeps the watch it
// started with, so that one must outlive it.
void set_prompt_watch(SecretService* service, PromptWatch* watch) {
  reinterpret_cast<PromptingService*>(service)->watch = watch;
}

}  // namespace palisor::credentials
