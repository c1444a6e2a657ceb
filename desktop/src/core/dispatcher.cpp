// The dispatcher: exact name match, then the command's parameters and body at once on the
// calling thread or as a task, and the one answer (a deferred command's completion sends it). An exception escaping a body is a panic: it
// is reported, a Poisonable the body held is poisoned by its guard, and the call is answered
// with an error text.
#include "core/dispatcher.hpp"

#include "core/panic.hpp"

#include <fmt/format.h>

#include <utility>

namespace palisor {

namespace {

// Reads the parameters, runs the body and sends the answer; never throws.
void run_and_answer(const command::CommandSpec& entry, shell::IpcCall& call, AppHandle& app) {
  shell::CallAnswer answer;
  try {
    command::CallContext ctx{entry.name, call, app};
    answer = command::call_answer(entry.run(ctx));
  } catch (...) {
    report_panic(std::current_exception());
    answer = shell::CallAnswer{false, panicked_command_text(entry.name)};
  }
  // A deferred command's body has taken the reply: its completion answers.
  if (call.reply) call.reply(std::move(answer));
}

}  // namespace

std::string panicked_command_text(std::string_view command) {
  return fmt::format("command {} failed inside the program", command);
}

std::string stopping_command_text(std::string_view command) {
  return fmt::format("command {} was not run: the program is stopping", command);
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app)
    : table_(std::move(table)), app_(std::move(app)) {}

bool Dispatcher::invoke_handler(shell::IpcCall&& call) const {
  const command::CommandSpec* entry = table_->find(call.command);
  if (entry == nullptr) return false;

  if (entry->mode == command::Mode::AtOnce) {
    // Run on the caller's call: what the body leaves of the arguments stays with the shell, which
    // may free a large value away from its loop.
    AppHandle app = app_;
    std::optional<std::string> outer;  // a command that ran this one on its own thread
    {
      std::lock_guard lock(at_once_->mutex);
      outer = std::exchange(at_once_->label, fmt::format("command {} of window {}", entry->name, call.window));
    }
    run_and_answer(*entry, call, app);
    std::lock_guard lock(at_once_->mutex);
    at_once_->label = std::move(outer);
    return true;
  }

  // The whole call moves into the task; nothing is read on this thread.
  auto taken = std::make_shared<shell::IpcCall>(std::move(call));
  auto job = [table = table_, entry, app = app_, taken]() mutable { run_and_answer(*entry, *taken, app); };
  Runtime& runtime = app_.runtime();
  // A bounded shutdown names what still runs by its command and the window that called it.
  std::string label = fmt::format("command {} of window {}", entry->name, taken->window);
  const bool queued = entry->mode == command::Mode::TaskBlocking ? runtime.spawn_blocking(job, std::move(label))
                                                                  : runtime.spawn(job, std::move(label));
  if (!queued && taken->reply) {
    // The runtime refuses work once shutdown has begun; the call still gets its one answer.
    taken->reply(shell::CallAnswer{false, stopping_command_text(entry->name)});
  }
  return true;
}

std::optional<std::string> Dispatcher::running_at_once() const {
  std::lock_guard lock(at_once_->mutex);
  return at_once_->label;
}

shell::InvokeHandler Dispatcher::handler() const {
  return [self = *this](shell::IpcCall&& call) { return self.invoke_handler(std::move(call)); };
}

}  // namespace palisor
