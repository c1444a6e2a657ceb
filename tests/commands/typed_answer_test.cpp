// Typed command bodies: the answer a typed body gives is the JSON an Answer body gave, and the
// types name the result's and the failure's form in the command table.
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/config.hpp"
#include "core/json_text.hpp"
#include "core/runtime.hpp"
#include "db/command_error.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"
#include "sessions/session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palisor {
namespace {

using command::CommandSpec;
using command::Mode;

// An empty `result_form` means the loop skips that comparison; the record forms list many keys and
// are checked by their beginning after the loop.
struct Probe {
  CommandSpec spec;
  bool ok;
  std::string answer;  // the result or the error value, as the reply line holds it
  std::string result_form;
  std::string failure_form;
};

// An answer is either JSON text already written or a JSON value. Both are brought to one text
// here, so a probe need not say which kind its body gives.
std::string reply_text(const command::AnswerValue& value) {
  if (const auto* written = std::get_if<command::WrittenJson>(&value)) return written->joined();
  return std::get<OrderedJson>(value).dump();
}

// Builds the list through the text writer, the way that skips a JSON value for the whole array.
// Finishing consumes the writer, hence the move.
command::WrittenJson written_list() {
  JsonTextWriter out;
  out.begin_array();
  out.value(OrderedJson{{"id", "s-1"}});
  out.end_array();
  return std::move(out).finish();
}

TEST(TypedAnswer, ATypedBodyAnswersItsValueAndNamesItsForms) {
  using command::ListOf;
  using command::One;
  // Taken from the code under test, not spelled out, so the probes only show that the commands use
  // this form. The check near the end of the test shows that it names the `NotFound` code.
  const std::string db_failure = failure_form(std::type_identity<db::DbCommandError>{});
  // The bodies cover success and failure for each kind of outcome. A void result and an empty
  // optional both answer `null` but name different forms, "null" and "integer, or null". The
  // `free` body adds `b` before `a` and is answered with `a` first, because that JSON type sorts
  // its keys. The checks after the loop use positions 6 and 7, so a probe inserted before them
  // shifts those indexes.
  const std::vector<Probe> probes = {
      {command::make_command("void_ok", Mode::AtOnce, []() -> db::DbOutcome<void> { return {}; }), true, "null",
       "null", db_failure},
      {command::make_command("not_found", Mode::AtOnce,
                             []() -> db::DbOutcome<void> {
                               return std::unexpected(db::DbCommandError{db::DbCommandError::Code::NotFound, "gone"});
                             }),
       false, R"({"code":"NotFound","message":"gone"})", "null", db_failure},
      {command::make_command("text_fail", Mode::AtOnce,
                             []() -> command::TextOutcome<std::string> { return command::error_text("no"); }),
       false, R"("no")", "text", "a text"},
      {command::make_command("count", Mode::AtOnce, []() -> command::SureOutcome<std::int64_t> { return 7; }), true,
       "7", "integer", "none of its own (the body always answers)"},
      {command::make_command("maybe", Mode::AtOnce,
                             []() -> command::SureOutcome<std::optional<std::uint64_t>> { return std::nullopt; }),
       true, "null", "integer, or null", "none of its own (the body always answers)"},
      {command::make_command("free", Mode::AtOnce,
                             []() -> command::TextOutcome<Json> { return Json{{"b", 1}, {"a", 2}}; }),
       true, R"({"a":2,"b":1})", "free JSON (the code declares no form for it)", "a text"},
      {command::make_command("one", Mode::AtOnce,
                             []() -> db::DbOutcome<One<sessions::Session>> { return OrderedJson{{"id", "s-1"}}; }),
       true, R"({"id":"s-1"})", "", db_failure},
      {command::make_command("list", Mode::AtOnce,
                             []() -> db::DbOutcome<ListOf<sessions::Session>> { return written_list(); }),
       true, R"([{"id":"s-1"}])", "", db_failure},
      {command::make_command("json_list", Mode::AtOnce,
                             []() -> command::TextOutcome<ListOf<Json>> { return written_list(); }),
       true, R"([{"id":"s-1"}])", "a list of free JSON values (the code declares no form for them)", "a text"},
  };
  // Declared before the runtime that is built on it, so it is destroyed after it.
  clock::ManualClock clock;
  auto runtime = std::make_shared<Runtime>(clock, RuntimeOptions{1, 1});
  // The registry is empty and the context is a default one, which is enough because no probe's
  // body asks for state or configuration.
  AppHandle app(std::make_shared<StateRegistry>(), std::make_shared<testing::FakeShell>(), runtime,
                std::make_shared<const config::AppContext>());
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.spec.name);
    shell::IpcCall call;
    call.command = probe.spec.name;
    // The specification is run directly, without the dispatcher, so the raw answer can be compared
    // before it becomes a reply.
    command::CallContext context{probe.spec.name, call, app};
    const command::Answer answer = probe.spec.run(context);
    ASSERT_EQ(answer.has_value(), probe.ok);
    EXPECT_EQ(answer ? reply_text(*answer) : answer.error().dump(), probe.answer);
    // Must hold before the two comparisons below, which read through this optional.
    ASSERT_TRUE(probe.spec.answer.has_value());
    if (!probe.result_form.empty()) {
      EXPECT_EQ(probe.spec.answer->result, probe.result_form);
    }
    EXPECT_EQ(probe.spec.answer->failure, probe.failure_form);
  }
  // A record names its type and, where the type lists them, the keys of its object in order.
  EXPECT_EQ(probes[6].spec.answer->result.rfind("one record `sessions::Session` (`abcEntries`, `abcTags`, ", 0), 0u)
      << probes[6].spec.answer->result;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the key list may grow without breaking it.
  EXPECT_EQ(probes[7].spec.answer->result.rfind("a list of records `sessions::Session` (`abcEntries`, ", 0), 0u)
      << probes[7].spec.answer->result;
  // Keeps the shared expectation from being met by an empty or unrelated text on both sides.
  EXPECT_NE(db_failure.find(R"("NotFound")"), std::string::npos);
  runtime->shutdown();
}

// `Answer` does not say what its JSON holds, so the table entry has no form at all, which differs
// from the "free JSON" form a typed body names.
TEST(TypedAnswer, ABodyAnsweringTheUntypedAnswerDeclaresNoForm) {
  const CommandSpec spec =
      command::make_command("untyped", Mode::AtOnce, []() -> command::Answer { return OrderedJson(nullptr); });
  EXPECT_FALSE(spec.answer.has_value());
}

}  // namespace
}  // namespace palisor
