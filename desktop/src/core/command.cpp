// Readers of the parameter kinds and the fixed argument error texts.
#include "core/command.hpp"

#include "core/app_handle.hpp"
#include "core/value_read.hpp"

#include <fmt/format.h>

namespace palisor::command {

namespace errors {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  // The names appear twice in the result: for command get_setting and key id it reads "invalid
  // args `id` for command `get_setting`: command get_setting missing required key id".
  return invalid_args(command, key, fmt::format("command {} missing required key {}", command, key));
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string state_missing(std::string_view state_name, std::string_view command) {
  return fmt::format("state `{}` is not managed for command `{}`", state_name, command);
}

}  // namespace errors

namespace detail {

namespace {

// A list of texts: an array whose every element is a string.
Read<std::vector<std::string>> text_list(const Json& value) {
  // Null does not get this far, since read_optional has already made it absent. An empty array
  // gives an empty list, which is not the same as absent.
  if (!value.is_array()) return std::unexpected(value_read::invalid_type(value, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& element : value) {
    Read<std::string> text = value_read::text(element);
    // One element that is not a text fails the whole list; no partial list is returned.
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

// Accepts everything, and copies, so the payload member stays whole for later parameters. Through
// read_required a null arrives here and is kept as a JSON null; through read_optional it becomes
// absent instead.
Read<Json> any_value(const Json& value) { return value; }

}  // namespace

Read<Json*> member(const CallContext& ctx, std::string_view key) {
  // The context is const but its call is a reference, so the payload stays writable; record
  // readers rely on this to move their member out.
  Json* payload = std::get_if<Json>(&ctx.call.payload);
  if (payload == nullptr) return std::unexpected(errors::bytes_payload(ctx.command, key));
  // A payload that is not an object counts as lacking the member: required kinds then answer the
  // missing-key error and optional ones are absent.
  if (!payload->is_object()) return nullptr;
  auto it = payload->find(key);
  if (it == payload->end()) return nullptr;
  return &*it;
}

StateRegistry& registry(const CallContext& ctx) { return ctx.app.state(); }

Read<std::string> read_param(const CallContext& ctx, const Text& kind) {
  return read_required<std::string>(ctx, kind.key, value_read::text);
}

Read<std::string> read_param(const CallContext& ctx, const PathText& kind) {
  return read_required<std::string>(ctx, kind.key, value_read::path_text);
}

Read<void> refuse_nul_path(const CallContext& ctx, std::string_view key) {
  Read<Json*> found = member(ctx, key);
  if (!found || *found == nullptr || !(*found)->is_string()) return {};  // left to the reader in its turn
  // Read only for the verdict; the text is dropped and read again in its turn. As with_arguments
  // checks all paths first, a bad path in the third parameter is answered before a wrong type in
  // the first.
  Read<std::string> path = value_read::path_text(**found);
  if (!path) return std::unexpected(errors::invalid_args(ctx.command, key, path.error()));
  return {};
}

Read<std::optional<std::string>> read_param(const CallContext& ctx, const OptionalText& kind) {
  return read_optional<std::string>(ctx, kind.key, value_read::text);
}

Read<std::optional<std::string>> read_param(const CallContext& ctx, const OptionalPathText& kind) {
  return read_optional<std::string>(ctx, kind.key, value_read::path_text);
}

Read<bool> read_param(const CallContext& ctx, const Boolean& kind) {
  return read_required<bool>(ctx, kind.key, value_read::boolean);
}

Read<bool> read_param(const CallContext& ctx, const OptionalBoolean& kind) {
  Read<std::optional<bool>> value = read_optional<bool>(ctx, kind.key, value_read::boolean);
  // Only a missing or null member becomes false; a value the reader refuses still fails the call.
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(false);
}

Read<std::optional<bool>> read_param(const CallContext& ctx, const OptionalFlag& kind) {
  return read_optional<bool>(ctx, kind.key, value_read::boolean);
}

Read<std::optional<std::vector<std::string>>> read_param(const CallContext& ctx, const OptionalTextList& kind) {
  return read_optional<std::vector<std::string>>(ctx, kind.key, text_list);
}

Read<Json> read_param(const CallContext& ctx, const JsonValue& kind) {
  return read_required<Json>(ctx, kind.key, any_value);
}

Read<std::optional<Json>> read_param(const CallContext& ctx, const OptionalJsonValue& kind) {
  return read_optional<Json>(ctx, kind.key, any_value);
}

Read<std::string> read_param(const CallContext& ctx, const CallingWindow&) { return ctx.call.window; }

// A pointer, because std::expected cannot hold a reference; pass() dereferences it for the body.
Read<AppHandle*> read_param(const CallContext& ctx, const App&) { return &ctx.app; }

Read<shell::IpcCall*> read_param(const CallContext& ctx, const WholeRequest&) { return &ctx.call; }

// The unnamed tag picks the overload, since C++ cannot choose one by return type alone.
Read<std::int32_t> read_value(const Json& value, std::type_identity<std::int32_t>) { return value_read::i32(value); }
Read<std::uint32_t> read_value(const Json& value, std::type_identity<std::uint32_t>) { return value_read::u32(value); }
Read<std::int64_t> read_value(const Json& value, std::type_identity<std::int64_t>) { return value_read::i64(value); }
Read<std::uint64_t> read_value(const Json& value, std::type_identity<std::uint64_t>) { return value_read::u64(value); }
Read<float> read_value(const Json& value, std::type_identity<float>) { return value_read::f32(value); }
Read<double> read_value(const Json& value, std::type_identity<double>) { return value_read::f64(value); }

}  // namespace detail
}  // namespace palisor::command

namespace palisor::command {

shell::CallAnswer call_answer(Answer&& answer) {
  if (!answer) return shell::CallAnswer{false, std::move(answer.error())};
  // Text that is already written travels in its own field, so the JSON value beside it is left
  // null.
  if (auto* written = std::get_if<WrittenJson>(&*answer)) return shell::CallAnswer{true, nullptr, std::move(*written)};
  return shell::CallAnswer{true, std::get<OrderedJson>(std::move(*answer))};
}

std::string unanswered_command_text(std::string_view command) {
  return fmt::format("command {} ended without an answer", command);
}

CommandSpec answered_at_end(CommandSpec spec, Answer ending) {
  // The captures take the old run out of spec before the wrapper is assigned in its place. The
  // ending is converted once here and serves every call.
  spec.run = [run = std::move(spec.run), ending = call_answer(std::move(ending))](CallContext& ctx) {
    // Handed over before the body runs, so the ending is in place by the time a deferred body
    // starts to wait.
    if (ctx.call.ending_answer) ctx.call.ending_answer(ending);
    return run(ctx);
  };
  return spec;
}

namespace detail {

PendingReply::PendingReply(std::string command, shell::ReplySender reply, std::function<void(bool)> waits_on_input,
                           std::function<bool()> reserve)
    : command_(std::move(command)), reply_(std::move(reply)), waits_on_input_(std::move(waits_on_input)),
      reserve_(std::move(reserve)) {}

PendingReply::~PendingReply() {
  // No lock is needed: the last shared owner is gone, so no other thread can be inside. A call
  // that was reserved but never sent is answered here too.
  if (!done_ && reply_) reply_(shell::CallAnswer{false, unanswered_command_text(command_)});
}

bool PendingReply::send(Answer&& answer) {
  shell::ReplySender reply;
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    // Claimed under the lock, so when two copies answer at once exactly one takes the sender; the
    // other gets false, perhaps before the answer has gone out.
    done_ = true;
    reply = std::move(reply_);
    reply_ = nullptr;
  }
  // Sent outside the lock: the shell's sender may take locks of its own.
  if (reply) reply(call_answer(std::move(answer)));
  return true;
}

bool PendingReply::reserve() {
  std::function<bool()> reserve;
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    if (reserved_) return true;
    // Copied, not moved, because two threads may both get here before either has set reserved_.
    reserve = reserve_;
  }
  // Asked outside the lock, as the sender is: the shell's reserve takes locks of its own.
  const bool open = !reserve || reserve();
  std::lock_guard lock(mutex_);
  if (!open) {
    // Marked done so that neither a later send nor the destructor answers the call a second time.
    done_ = true;  // the shell answered the call itself
    reply_ = nullptr;
    return false;
  }
  reserved_ = true;
  // Another copy may have sent its answer while the lock was free, so done_ is read again and the
  // caller is then told false.
  return !done_;
}

bool PendingReply::answered() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void PendingReply::waits_on_input(bool waits) const {
  // The shell ignores a note about a call it has answered.
  if (waits_on_input_) waits_on_input_(waits);
}

shell::ReplySender PendingReply::take_back() {
  std::lock_guard lock(mutex_);
  if (done_) return nullptr;
  // Makes every later answer from a kept Completion, and the destructor, do nothing.
  // make_deferred_command puts the returned sender back into the call before it rethrows.
  done_ = true;
  shell::ReplySender reply = std::move(reply_);
  reply_ = nullptr;
  return reply;
}

}  // namespace detail
}  // namespace palisor::command
