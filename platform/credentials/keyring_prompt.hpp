// The Secret Service proxy type of SecretServiceStore, whose prompts wait for the person. When the
// service answers a call with a prompt (an unlock, a write into a locked collection), libsecret
// hands the prompt to this type: it asks the service to show it, tells the proxy's PromptWatch
// once the service has (the person is asked from then on) and again when the prompt has ended,
// and answers the prompt's result, a dismissal as an error of kPromptErrorDomain. The operation's
// cancellable ends the wait at once, whatever the service does then: the prompt is dismissed
// without waiting for the service's answer. Used only by secret_service_store.cpp, on the thread
// that runs the operation, with the operation's main context as that thread's default.
#pragma once

#include <libsecret/secret.h>

namespace palisor::credentials {

// The errors of a prompt that did not complete; the code is a PromptError.
GQuark prompt_error_quark();
enum class PromptError { Dismissed = 1, WrongAnswer = 2 };

// What the proxy tells of its prompts, on the operation's thread.
class PromptWatch {
 public:
  virtual ~PromptWatch() = default;
  // The service has shown the prompt: the person is asked now.
  virtual void prompt_shown() = 0;
  // The prompt that was shown has ended: answered, dismissed, or given up.
  virtual void prompt_ended() = 0;
};

// The GType to hand secret_service_open.
GType prompting_service_type();
// Sets who is told of `service`'s prompts (null: nobody); `service` is of prompting_service_type.
void set_prompt_watch(SecretService* service, PromptWatch* watch);

}  // namespace palisor::credentials
