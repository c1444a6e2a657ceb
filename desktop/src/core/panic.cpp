// Panic description, the process-wide hook and the program's hook.
#include "core/panic.hpp"

#include "core/logging.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace palisor {
namespace {

constexpr const char* kUnknownLocation = "<unknown>";
constexpr const char* kNonString = "<non-string panic payload>";

// The current hook; read under the lock, called outside it.
std::mutex& hook_mutex() {
  // A function-local static is built on first use, under the language's own once-only guard, so a
  // hook may be set even while other globals are still being initialised.
  static std::mutex mutex;
  return mutex;
}
// Null stands for the default hook. The pointee is const and shared, so replacing the hook leaves
// a copy that a running report holds intact.
std::shared_ptr<const PanicHook>& current_hook() {
  static std::shared_ptr<const PanicHook> hook;
  return hook;
}

std::string location_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

}  // namespace

Panic::Panic(std::string message, std::source_location where)
    : message_(std::move(message)), location_(location_text(where)) {}

// `where` is passed on explicitly; left out, Panic's own default argument would record this line
// instead of the caller's.
void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

PanicInfo describe_panic(std::exception_ptr payload) {
  // Rethrowing a null exception_ptr is undefined, so it is answered before the try.
  if (!payload) return PanicInfo{kNonString, kUnknownLocation};
  try {
    // Rethrowing lets the handlers sort the payload by type; Panic must come before
    // std::exception, its base, or its location would be lost.
    std::rethrow_exception(payload);
  } catch (const Panic& p) {
    return PanicInfo{p.message(), p.location()};
  } catch (const std::exception& e) {
    return PanicInfo{e.what(), kUnknownLocation};
  } catch (const std::string& text) {
    return PanicInfo{text, kUnknownLocation};
  } catch (const char* text) {
    // A thrown null pointer matches here too, and a std::string cannot be built from it.
    return PanicInfo{text != nullptr ? text : kNonString, kUnknownLocation};
  } catch (...) {
    return PanicInfo{kNonString, kUnknownLocation};
  }
}

void default_panic_hook(const PanicInfo& info) {
  std::fprintf(stderr, "panicked at %s:\n%s\n", info.location.c_str(), info.message.c_str());
  std::fflush(stderr);
}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  auto taken = std::exchange(current_hook(), nullptr);
  if (!taken) return default_panic_hook;
  return *taken;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  // An empty function is stored as null, since calling it would throw std::bad_function_call.
  if (hook) {
    current_hook() = std::make_shared<const PanicHook>(std::move(hook));
  } else {
    current_hook() = nullptr;
  }
}

void report_panic(std::exception_ptr payload) {
  try {
    const PanicInfo info = describe_panic(std::move(payload));
    std::shared_ptr<const PanicHook> hook;
    {
      // The lock covers only the pointer copy: the mutex is not recursive, so a hook that sets or
      // takes a hook would otherwise deadlock.
      std::lock_guard lock(hook_mutex());
      hook = current_hook();
    }
    if (hook) {
      (*hook)(info);
    } else {
      default_panic_hook(info);
    }
  } catch (...) {
    // A hook that fails must not turn the report into a second fault at the boundary.
  }
}

void install_panic_hook(PanicEmitter emit) {
  // Taking and setting lock separately, so a panic between them reaches the default hook.
  PanicHook previous = take_panic_hook();
  set_panic_hook([emit = std::move(emit), previous = std::move(previous)](const PanicInfo& info) {
    if (logging::max_level() != logging::Level::Off) {
      logging::error("palisor_lib", "[panic] {} at {}", info.message, info.location);
    }
    if (emit) {
      try {
        emit(kPanicEvent, Json{{"location", info.location}});
      } catch (...) {
        // No window or no event loop: the record above is the report.
      }
    }
    if (previous) previous(info);
  });
}

bool run_guarded(const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    report_panic(std::current_exception());
    return false;
  }
}

}  // namespace palisor
