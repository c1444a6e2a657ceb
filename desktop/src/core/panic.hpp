// Panics: an exception that escapes a command body, a task or a thread is this program's panic.
// The boundary that catches it calls report_panic(), which hands it to the process-wide hook.
// install_panic_hook() puts in the program's hook (log record + "app-panic" event, then the
// previous hook); until then only the default hook (a report on standard error) runs.
// Everything here is safe from any thread.
#pragma once

#include "core/json.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace palisor {

// The exception that code throws for a fault it cannot recover from; it records where.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message, std::source_location where = std::source_location::current());
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // "file:line" of the throw.
  const std::string& location() const { return location_; }

 private:
  std::string message_;
  std::string location_;
};

// Throws a Panic carrying the caller's location.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// What a hook is told about one panic.
struct PanicInfo {
  std::string message;   // the text of the payload, or "<non-string panic payload>"
  std::string location;  // "file:line", or "<unknown>"
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The event the web front end listens for, with payload {"location": "..."}.
inline constexpr std::string_view kPanicEvent = "app-panic";

// Sends an event to every window; may throw or fail, which the hook ignores.
using PanicEmitter = std::function<void(std::string_view event, const Json& payload)>;

// The message and location of a caught exception: Panic -> its message and location; other
// std::exception -> what() at "<unknown>"; a thrown text (std::string, const char*) -> that text;
// anything else -> "<non-string panic payload>".
PanicInfo describe_panic(std::exception_ptr payload);

// Hands a caught exception to the current hook; never throws.
void report_panic(std::exception_ptr payload);

// The hook in place now, taken out: the default hook is put back in its place.
PanicHook take_panic_hook();
// Replaces the current hook (an empty hook restores the default one).
void set_panic_hook(PanicHook hook);
// The default hook: writes "panicked at {location}:\n{message}\n" to standard error.
void default_panic_hook(const PanicInfo& info);

// Installs the program's hook: it logs "[panic] {message} at {location}" at ERROR under
// palisor_lib (when logging is on), emits kPanicEvent through `emit` (a failure is ignored), and
// then calls the hook that was in place before, which it takes out here.
void install_panic_hook(PanicEmitter emit);

// Runs fn; a panic escaping it is reported. Answers false when fn panicked.
bool run_guarded(const std::function<void()>& fn) noexcept;

}  // namespace palisor
