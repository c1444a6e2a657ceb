// The dispatcher: argument kinds (missing, null, width, sign), the first failing argument,
// payload forms, name matching, state lookup, the modes, deferred answers and panics in bodies.
#include "core/app_handle.hpp"
#include "app/program_command_table.hpp"
#include "core/config.hpp"
#include "core/dispatcher.hpp"
#include "core/panic.hpp"
#include "core/poisonable.hpp"
#include "core/runtime.hpp"
#include "core/value_read.hpp"
#include "fake_shell.hpp"
#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace palisor {

namespace {

// A minimal record for the Record and OptionalRecord kinds. Its single text shows what the reader
// parsed and also which buffer reached the body.
struct Tagged {
  std::string id;
};

// The fixture's registry manages Counter and not this type, so a command that asks for it fails at
// the state lookup. `state_name` is the name quoted in that failure's text.
struct AbsentState {
  static constexpr std::string_view state_name = "AbsentState";
};

// The state the fixture does manage. The Poisonable wrapper lets one command panic while it holds
// the lock and a later command see the poisoned lock.
struct Counter {
  static constexpr std::string_view state_name = "Counter";
  Poisonable<int> value;
};

}  // namespace

// The specialization stands in `palisor` itself, which is why the unnamed namespace is closed
// above and reopened below. It also has to be declared before Record<Tagged> first uses it. It
// returns the bare reason, and the command name and key are put around it: `{}` comes back as
// "invalid args `value` for command `record`: missing field `id`".
template <>
std::expected<Tagged, std::string> read_record<Tagged>(Json&& value) {
  // The object check comes first so that a null is reported as "invalid type: null, expected
  // struct Tagged" and not as a missing `id`.
  if (!value.is_object()) return std::unexpected(value_read::invalid_type(value, "struct Tagged"));
  auto id = value.find("id");
  if (id == value.end()) return std::unexpected(value_read::missing_field("id"));
  // The type is checked before `get_ref`, which throws when the value is not a string. A wrong
  // type therefore becomes a returned reason and not an exception.
  if (!id->is_string()) return std::unexpected(value_read::invalid_type(*id, "a string"));
  // The non-const reference lets the string's heap buffer be moved out. Reading it with
  // `get<std::string>()` would copy the text and change the address that the move test below
  // compares.
  return Tagged{std::move(id->get_ref<std::string&>())};  // taken over, as record readers do
}

namespace {

using namespace command;
using shell::OrderedJson;

// Turns an absent value into the text "<absent>", so a case can tell it from a real value: an
// optional flag holding false answers false, an empty one answers "<absent>".
OrderedJson of(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson("<absent>"); }
template <class T>
OrderedJson of(const std::optional<T>& v) { return v ? OrderedJson(*v) : OrderedJson("<absent>"); }

// Commands that answer what they read, one or two kinds each.
std::vector<CommandSpec> probe_commands() {
  std::vector<CommandSpec> list;
  // The kinds listed after the body match the body's parameters in order. Each kind names the key
  // it reads and fixes the type the body receives.
  list.push_back(make_command("text", Mode::AtOnce, [](std::string v) -> Answer { return v; }, Text{"value"}));
  list.push_back(make_command(
      "opt_text", Mode::AtOnce, [](std::optional<std::string> v) -> Answer { return of(v); }, OptionalText{"value"}));
  list.push_back(make_command("boolean", Mode::AtOnce, [](bool v) -> Answer { return v; }, Boolean{"value"}));
  // This kind hands the body a plain bool, so a missing or null `isDemo` arrives as false.
  // `opt_flag` below receives an optional and can still tell absent from false.
  list.push_back(make_command("opt_bool", Mode::AtOnce, [](bool v) -> Answer { return v; }, OptionalBoolean{"isDemo"}));
  list.push_back(make_command(
      "opt_flag", Mode::AtOnce, [](std::optional<bool> v) -> Answer { return of(v); }, OptionalFlag{"value"}));
  list.push_back(make_command("i32", Mode::AtOnce, [](std::int32_t v) -> Answer { return v; },
                              Integer<std::int32_t>{"value"}));
  list.push_back(make_command("u32", Mode::AtOnce, [](std::uint32_t v) -> Answer { return v; },
                              Integer<std::uint32_t>{"value"}));
  list.push_back(make_command(
      "opt_i64", Mode::AtOnce, [](std::optional<std::int64_t> v) -> Answer { return of(v); },
      OptionalInteger<std::int64_t>{"value"}));
  list.push_back(make_command(
      "opt_u64", Mode::AtOnce, [](std::optional<std::uint64_t> v) -> Answer { return of(v); },
      OptionalInteger<std::uint64_t>{"value"}));
  list.push_back(make_command("f64", Mode::AtOnce, [](double v) -> Answer { return v; }, Number<double>{"value"}));
  list.push_back(make_command(
      "opt_f32", Mode::AtOnce, [](std::optional<float> v) -> Answer { return of(v); }, OptionalNumber<float>{"value"}));
  list.push_back(make_command(
      "list", Mode::AtOnce,
      [](std::optional<std::vector<std::string>> v) -> Answer { return v ? OrderedJson(*v) : OrderedJson("<absent>"); },
      OptionalTextList{"value"}));
  // The value is answered inside an array, so an argument of null is visible as `[null]`, a value
  // that was read.
  list.push_back(make_command(
      "json", Mode::AtOnce, [](Json v) -> Answer { return OrderedJson::array({v}); }, JsonValue{"value"}));
  list.push_back(make_command(
      "opt_json", Mode::AtOnce, [](std::optional<Json> v) -> Answer { return v ? OrderedJson::array({*v}) : "<absent>"; },
      OptionalJsonValue{"value"}));
  list.push_back(make_command("record", Mode::AtOnce, [](Tagged t) -> Answer { return t.id; }, Record<Tagged>{"value"}));
  list.push_back(make_command(
      "opt_record", Mode::AtOnce, [](std::optional<Tagged> t) -> Answer { return t ? t->id : "<absent>"; },
      OptionalRecord<Tagged>{"value"}));
  list.push_back(make_command(
      "pair", Mode::AtOnce, [](std::string a, std::int32_t b) -> Answer { return OrderedJson::array({a, b}); },
      Text{"first"}, Integer<std::int32_t>{"second"}));
  // This command and `state_last` take the same two kinds in opposite order. With empty arguments
  // this one reports the unmanaged state and `state_last` reports the missing `value`, which shows
  // that reading stops at the first failure in declaration order.
  list.push_back(make_command(
      "state_first", Mode::AtOnce, [](std::shared_ptr<AbsentState>, std::string) -> Answer { return nullptr; },
      State<AbsentState>{}, Text{"value"}));
  list.push_back(make_command(
      "state_last", Mode::AtOnce, [](std::string, std::shared_ptr<AbsentState>) -> Answer { return nullptr; },
      Text{"value"}, State<AbsentState>{}));
  list.push_back(make_command(
      "window", Mode::AtOnce, [](const std::string& label) -> Answer { return label; }, CallingWindow{}));
  // Receives the call itself, not a keyed argument, so a bytes payload reaches the body. Three
  // bytes answer the number 3.
  list.push_back(make_command(
      "whole", Mode::AtOnce,
      [](shell::IpcCall& call) -> Answer {
        const auto* bytes = std::get_if<shell::Bytes>(&call.payload);
        return bytes ? OrderedJson(bytes->size()) : OrderedJson("json");
      },
      WholeRequest{}));
  // Fails from inside the body with a code and a message. The case table expects that object back
  // as it is, without the "invalid args" text around it.
  list.push_back(make_command(
      "fails", Mode::AtOnce, [](std::string v) -> Answer { return error_code("some_code", v); }, Text{"value"}));
  return list;
}

// A registry, a runtime and a recording shell around one dispatcher of the given commands.
class DispatcherTest : public ::testing::Test {
 protected:
  // The extra commands join the probe commands in one table, so their names must differ from the
  // probes' names: the table throws on a duplicate. The members below are already built when this
  // body runs. The dispatcher is a local, and what stays behind is the handler stored in the
  // shell.
  explicit DispatcherTest(std::vector<CommandSpec> extra = {}) {
    auto commands = probe_commands();
    for (auto& c : extra) commands.push_back(std::move(c));
    registry->manage(counter);
    AppHandle app(registry, shell, runtime, std::make_shared<const config::AppContext>());
    Dispatcher dispatcher(std::make_shared<const CommandTable>(std::move(commands)), app);
    shell::ShellHandlers handlers;
    handlers.invoke = dispatcher.handler();
    shell->set_handlers(std::move(handlers));
  }
  // The handlers hold the shell through the dispatcher's handle: drop them to end the cycle.
  ~DispatcherTest() override { shell->set_handlers({}); }

  // Declared before `runtime`, which is constructed from it. Members are built in declaration
  // order and destroyed in reverse, so the clock has to stay above the runtime.
  clock::ManualClock clock;
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock);
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

// One call and its expected result. When `ok` is false, `answer` holds the error that the call
// should carry.
struct Case {
  const char* label;
  const char* command;
  Json args;
  bool ok;
  OrderedJson answer;
};

// Builds the dispatcher's text for an argument that was refused, for example "invalid args `value`
// for command `u32`: invalid value: integer `-1`, expected u32".
std::string invalid(const std::string& cmd, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}
// The reason for an absent key names the command and the key a second time, so both appear twice
// in the full text.
std::string missing(const std::string& cmd, const std::string& key) {
  return invalid(cmd, key, "command " + cmd + " missing required key " + key);
}

// Two kinds of refusal are kept apart. A JSON value of the wrong sort is an "invalid type", while
// an integer that does not fit the width or sign is an "invalid value". For i32, 2147483647 is
// accepted, 2147483648 is one too large and gives "invalid value", and 1.5 gives "invalid type".
TEST_F(DispatcherTest, ReadsEachKindByItsRulesForMissingNullWidthAndSign) {
  const std::vector<Case> cases = {
      {"text read", "text", {{"value", "a"}}, true, "a"},
      {"text missing", "text", Json::object(), false, missing("text", "value")},
      {"text null", "text", {{"value", nullptr}}, false, invalid("text", "value", "invalid type: null, expected a string")},
      {"text of wrong type", "text", {{"value", 5}}, false,
       invalid("text", "value", "invalid type: integer `5`, expected a string")},
      {"optional text missing", "opt_text", Json::object(), true, "<absent>"},
      {"optional text null", "opt_text", {{"value", nullptr}}, true, "<absent>"},
      {"optional text of wrong type", "opt_text", {{"value", true}}, false,
       invalid("opt_text", "value", "invalid type: boolean `true`, expected a string")},
      {"boolean missing", "boolean", Json::object(), false, missing("boolean", "value")},
      {"boolean null", "boolean", {{"value", nullptr}}, false,
       invalid("boolean", "value", "invalid type: null, expected a boolean")},
      {"optional boolean missing reads false", "opt_bool", Json::object(), true, false},
      {"optional boolean null reads false", "opt_bool", {{"isDemo", nullptr}}, true, false},
      {"optional boolean true", "opt_bool", {{"isDemo", true}}, true, true},
      {"optional boolean of wrong type", "opt_bool", {{"isDemo", "yes"}}, false,
       invalid("opt_bool", "isDemo", "invalid type: string \"yes\", expected a boolean")},
      {"optional flag missing", "opt_flag", Json::object(), true, "<absent>"},
      {"optional flag null", "opt_flag", {{"value", nullptr}}, true, "<absent>"},
      {"optional flag false stays false", "opt_flag", {{"value", false}}, true, false},
      {"optional flag of wrong type", "opt_flag", {{"value", 1}}, false,
       invalid("opt_flag", "value", "invalid type: integer `1`, expected a boolean")},
      {"i32 largest", "i32", {{"value", 2147483647}}, true, 2147483647},
      {"i32 smallest", "i32", {{"value", -2147483648LL}}, true, -2147483648LL},
      {"i32 2^31 refused", "i32", {{"value", 2147483648LL}}, false,
       invalid("i32", "value", "invalid value: integer `2147483648`, expected i32")},
      {"i32 fraction refused", "i32", {{"value", 1.5}}, false,
       invalid("i32", "value", "invalid type: floating point `1.5`, expected i32")},
      {"i32 null", "i32", {{"value", nullptr}}, false, invalid("i32", "value", "invalid type: null, expected i32")},
      {"u32 -1 refused", "u32", {{"value", -1}}, false,
       invalid("u32", "value", "invalid value: integer `-1`, expected u32")},
      {"u32 largest", "u32", {{"value", 4294967295LL}}, true, 4294967295LL},
      {"optional i64 null", "opt_i64", {{"value", nullptr}}, true, "<absent>"},
      {"optional i64 negative", "opt_i64", {{"value", -7}}, true, -7},
      {"optional u64 negative refused", "opt_u64", {{"value", -7}}, false,
       invalid("opt_u64", "value", "invalid value: integer `-7`, expected u64")},
      {"number takes an integer", "f64", {{"value", 3}}, true, 3.0},
      {"number missing", "f64", Json::object(), false, missing("f64", "value")},
      {"optional number missing", "opt_f32", Json::object(), true, "<absent>"},
      {"optional number of wrong type", "opt_f32", {{"value", "1"}}, false,
       invalid("opt_f32", "value", "invalid type: string \"1\", expected f32")},
      {"list read", "list", {{"value", {"a", "b"}}}, true, OrderedJson({"a", "b"})},
      {"list null", "list", {{"value", nullptr}}, true, "<absent>"},
      {"list given a string", "list", {{"value", "a"}}, false,
       invalid("list", "value", "invalid type: string \"a\", expected a sequence")},
      {"list with a number inside", "list", {{"value", {"a", 1}}}, false,
       invalid("list", "value", "invalid type: integer `1`, expected a string")},
      {"json value null accepted", "json", {{"value", nullptr}}, true, OrderedJson::array({nullptr})},
      {"json value missing", "json", Json::object(), false, missing("json", "value")},
      {"optional json null is absent", "opt_json", {{"value", nullptr}}, true, "<absent>"},
      {"optional json object", "opt_json", {{"value", {{"k", 1}}}}, true, OrderedJson::array({{{"k", 1}}})},
      {"record read", "record", {{"value", {{"id", "s1"}}}}, true, "s1"},
      {"record null refused", "record", {{"value", nullptr}}, false,
       invalid("record", "value", "invalid type: null, expected struct Tagged")},
      {"record with a bad field", "record", {{"value", Json::object()}}, false,
       invalid("record", "value", "missing field `id`")},
      {"record missing", "record", Json::object(), false, missing("record", "value")},
      {"optional record null", "opt_record", {{"value", nullptr}}, true, "<absent>"},
      {"first failing argument wins", "pair", {{"second", "x"}}, false, missing("pair", "first")},
      {"second argument read after the first", "pair", {{"first", "a"}, {"second", 2147483648LL}}, false,
       invalid("pair", "second", "invalid value: integer `2147483648`, expected i32")},
      {"unknown members ignored", "pair", {{"first", "a"}, {"second", 2}, {"third", 3}}, true, OrderedJson({"a", 2})},
      {"payload array has no members", "opt_text", Json::array({1}), true, "<absent>"},
      {"payload array misses required keys", "text", Json::array({1}), false, missing("text", "value")},
      {"payload null misses required keys", "text", nullptr, false, missing("text", "value")},
      {"payload string misses required keys", "text", "value", false, missing("text", "value")},
      {"state read first fails before arguments", "state_first", Json::object(), false,
       "state `AbsentState` is not managed for command `state_first`"},
      {"argument read before state fails first", "state_last", Json::object(), false, missing("state_last", "value")},
      {"state read last fails after arguments", "state_last", {{"value", "a"}}, false,
       "state `AbsentState` is not managed for command `state_last`"},
      {"body error value answered unchanged", "fails", {{"value", "m"}}, false,
       OrderedJson({{"code", "some_code"}, {"message", "m"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto call = shell->call(c.command, c.args);
    ASSERT_TRUE(call.handled);
    ASSERT_EQ(call.answer_count(), 1);  // at once: answered before the dispatcher returned
    const shell::CallAnswer answer = call.wait();
    EXPECT_EQ(answer.ok, c.ok);
    // The serialized texts are compared, which is stricter than comparing JSON values: 3 and 3.0
    // are equal as JSON numbers but print differently, so the `f64` case also checks that a double
    // was answered. The order of object members counts too.
    EXPECT_EQ(answer.value.dump(), c.answer.dump());
  }
}

// The names vary the case, add a space or newline, cut a letter or are empty. A name that does not
// match is left unhandled and gets no answer at all, not an error answer.
TEST_F(DispatcherTest, NamesMatchByteForByte) {
  for (const char* name : {"TEXT", "text ", " text", "tex", "text\n", ""}) {
    SCOPED_TRACE(name);
    auto call = shell->call(name, {{"value", "a"}});
    EXPECT_FALSE(call.handled);
    EXPECT_EQ(call.answer_count(), 0);
  }
  // The exact name with the same arguments is handled, so the misses above come from the name
  // alone.
  EXPECT_TRUE(shell->call("text", {{"value", "a"}}).handled);
}

TEST_F(DispatcherTest, BytesPayloadFailsKeyedParametersOnly) {
  auto keyed = shell->call_bytes("text", {1, 2, 3});
  EXPECT_EQ(keyed.wait().value,
            "command text expected a value for key value but the IPC call used a bytes payload");
  // A bytes payload fails even an optional key, unlike a JSON array payload, which the case table
  // above reads as an absent value.
  auto optional = shell->call_bytes("opt_text", {1});
  EXPECT_FALSE(optional.wait().ok);
  auto whole = shell->call_bytes("whole", {1, 2, 3});
  EXPECT_TRUE(whole.wait().ok);
  EXPECT_EQ(whole.wait().value, 3);
  // The third argument of `call` is the label of the calling window, which the CallingWindow kind
  // passes to the body.
  EXPECT_EQ(shell->call("window", Json::object(), "recovery").wait().value, "recovery");
}

// A record argument is moved out of the call's own arguments into its reader and on to the body:
// the body's text is the very buffer the call held, for the required and the optional kind.
TEST_F(DispatcherTest, ARecordArgumentIsMovedOutOfTheCallNeverCopied) {
  // The specs are run directly, without the dispatcher, so that the test owns the call and can
  // look at its payload before the run. They still need a handle for the context.
  AppHandle app(registry, shell, runtime, std::make_shared<const config::AppContext>());
  const char* received = nullptr;
  const CommandSpec required = make_command(
      "take", Mode::AtOnce, [&](Tagged t) -> Answer { received = t.id.data(); return nullptr; }, Record<Tagged>{"value"});
  const CommandSpec optional = make_command(
      "take_opt", Mode::AtOnce, [&](std::optional<Tagged> t) -> Answer { received = t ? t->id.data() : nullptr; return nullptr; },
      OptionalRecord<Tagged>{"value"});
  for (const CommandSpec* spec : {&required, &optional}) {
    SCOPED_TRACE(spec->name);
    shell::IpcCall call;
    // 200 characters are too long for a string's internal buffer, so the text lies on the heap and
    // keeps its address when the string is moved. A short id would be stored inside the string
    // object and change address with each move, even without a copy.
    call.payload = Json{{"value", {{"id", std::string(200, 'x')}}}};
    // The address is taken through a reference into the payload, before the run moves the text out
    // of it.
    const char* held = std::get<Json>(call.payload)["value"]["id"].get_ref<const std::string&>().data();
    CallContext ctx{spec->name, call, app};
    // Cleared for each round, so a pointer left by the first command cannot pass for the second
    // one's. A freed buffer's address may be handed out again.
    received = nullptr;
    ASSERT_TRUE(spec->run(ctx));
    EXPECT_EQ(received, held);
  }
}

// The two commands have different modes and are still refused: the name alone must be unique. The
// check happens while the table is constructed.
TEST(CommandTable, RefusesANameDeclaredTwice) {
  std::vector<CommandSpec> list;
  list.push_back(make_command("same", Mode::AtOnce, []() -> Answer { return nullptr; }));
  list.push_back(make_command("same", Mode::Task, []() -> Answer { return nullptr; }));
  EXPECT_THROW(CommandTable{std::move(list)}, std::logic_error);
}

TEST(CommandTable, ProgramTableHoldsTheServingRequestCommands) {
  const CommandTable table = program_command_table();
  ASSERT_NE(table.find("begin_serving_request"), nullptr);
  ASSERT_NE(table.find("end_serving_request"), nullptr);
  EXPECT_EQ(table.find("begin_serving_request")->mode, Mode::AtOnce);
  for (const char* name : {"create_student", "get_student", "list_students", "update_student", "archive_student",
                           "unarchive_student", "import_student"}) {
    // The assertion stops the test before the next line dereferences a null result for a name that
    // the table lacks.
    ASSERT_NE(table.find(name), nullptr) << name;
    EXPECT_EQ(table.find(name)->mode, Mode::AtOnce) << name;
  }
}

// Task commands, and bodies that throw.
std::vector<CommandSpec> task_commands(std::shared_ptr<std::thread::id> body_thread) {
  std::vector<CommandSpec> list;
  // The body stores its thread before it returns its answer. The holder has no lock, so a test
  // reads it after `wait()` has delivered that answer.
  list.push_back(make_command(
      "task", Mode::Task,
      [body_thread](std::string v) -> Answer {
        *body_thread = std::this_thread::get_id();
        return v;
      },
      Text{"value"}));
  list.push_back(make_command(
      "blocking", Mode::TaskBlocking,
      [body_thread](std::string v) -> Answer {
        *body_thread = std::this_thread::get_id();
        return v;
      },
      Text{"value"}));
  // The guard is still in scope when `panic` unwinds the body, and that is what poisons the lock.
  // In `**guard`, the first star unwraps the result of `lock()` and the second reaches the int.
  list.push_back(make_command(
      "throws_holding", Mode::AtOnce,
      [](std::shared_ptr<Counter> counter) -> Answer {
        auto guard = counter->value.lock();
        **guard += 1;
        panic("counter went wrong");
      },
      State<Counter>{}));
  // Throws a standard exception where `throws_holding` calls `panic`. Both are expected to reach
  // the panic hook, this one with the exception's text as its message.
  list.push_back(make_command(
      "throws_in_task", Mode::Task, []() -> Answer { throw std::runtime_error("task failed"); }));
  list.push_back(make_command(
      "reads_counter", Mode::AtOnce,
      [](std::shared_ptr<Counter> counter) -> Answer {
        auto guard = counter->value.lock();
        // Once `throws_holding` has run, `lock()` gives an error here in place of a guard, so it
        // must be checked before the guard is dereferenced. The error's text becomes the failed
        // answer.
        if (!guard) return error_text(std::string(guard.error().text()));
        return **guard;
      },
      State<Counter>{}));
  return list;
}

class DispatcherModesTest : public DispatcherTest {
 protected:
  // The base is constructed before this class's own members, so the holder passed to it cannot be
  // a member. A static function supplies it.
  DispatcherModesTest() : DispatcherTest(task_commands(body_thread_holder())) {
    // The hook captures this fixture and may be called from a worker, hence the lock around
    // `panics` and the removal of the hook in the destructor.
    set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mutex);
      panics.push_back(info);
    });
  }
  ~DispatcherModesTest() override {
    // Shutdown comes first, while the hook and the members it writes to still exist for a task
    // that panics late. Some tests have already shut the runtime down, so a second call must be
    // accepted.
    runtime->shutdown();
    set_panic_hook(nullptr);
  }

  // One holder is shared by all tests of the process and keeps the id written last. Read
  // `body_thread()` only after the call being checked has been answered.
  static std::shared_ptr<std::thread::id> body_thread_holder() {
    static auto holder = std::make_shared<std::thread::id>();
    return holder;
  }
  std::thread::id body_thread() const { return *body_thread_holder(); }

  std::mutex mutex;
  std::vector<PanicInfo> panics;
};

TEST_F(DispatcherModesTest, TaskCommandsAnswerOnceFromAWorker) {
  for (const char* name : {"task", "blocking"}) {
    SCOPED_TRACE(name);
    auto call = shell->call(name, {{"value", "v"}});
    ASSERT_TRUE(call.handled);
    const auto answer = call.wait();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, "v");
    // The two checks belong together: the answer did not come from the calling thread, and the
    // thread that sent it is the one that ran the body.
    EXPECT_NE(call.answered_on(), std::this_thread::get_id());
    EXPECT_EQ(body_thread(), call.answered_on());
  }
  // An argument error of a task command is the task's answer, not read on the calling thread.
  auto bad = shell->call("task", Json::object());
  EXPECT_EQ(bad.wait().value, missing("task", "value"));
  EXPECT_NE(bad.answered_on(), std::this_thread::get_id());
  // The count is read after shutdown so that a second answer sent late by a task would show up in
  // it.
  runtime->shutdown();
  EXPECT_EQ(bad.answer_count(), 1);
}

// The name is still found after shutdown, so the call counts as handled. The refusal is sent as
// its failed answer and the caller is not left waiting.
TEST_F(DispatcherModesTest, TaskRefusedAfterShutdownIsStillAnsweredOnce) {
  runtime->shutdown();
  auto call = shell->call("task", {{"value", "v"}});
  ASSERT_TRUE(call.handled);
  EXPECT_FALSE(call.wait().ok);
  EXPECT_EQ(call.wait().value, "command task was not run: the program is stopping");
  EXPECT_EQ(call.answer_count(), 1);
}

TEST_F(DispatcherModesTest, ThrowingBodyIsAPanicAndPoisonsTheLockItHeld) {
  auto call = shell->call("throws_holding", Json::object());
  ASSERT_TRUE(call.handled);
  ASSERT_EQ(call.answer_count(), 1);
  EXPECT_FALSE(call.wait().ok);
  // The caller gets a fixed text with the command's name. The panic's own message goes to the hook
  // and is checked there.
  EXPECT_EQ(call.wait().value, "command throws_holding failed inside the program");
  {
    // The block releases the lock before the next call. The hook takes the same mutex, so a panic
    // on this thread while it is held would block the test.
    std::lock_guard lock(mutex);
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].message, "counter went wrong");
    // The recorded location is the place that called `panic`, here the body in this file.
    EXPECT_NE(panics[0].location.find("dispatcher_test.cpp:"), std::string::npos);
  }
  EXPECT_TRUE(counter->value.is_poisoned());
  EXPECT_EQ(shell->call("reads_counter", Json::object()).wait().value, "poisoned lock: another task failed inside");
}

TEST_F(DispatcherModesTest, ThrowingTaskIsReportedAndAnsweredOnce) {
  auto call = shell->call("throws_in_task", Json::object());
  EXPECT_EQ(call.wait().value, "command throws_in_task failed inside the program");
  // Shut down before taking the lock below: a worker reporting through the hook needs that mutex,
  // and the number of answers should be final when it is checked.
  runtime->shutdown();
  EXPECT_EQ(call.answer_count(), 1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "task failed");
}


// Deferred commands: each parks its completion here, by the value it was called with, for the
// test to answer.
struct Parked {
  std::mutex mutex;
  std::condition_variable arrived;
  // Keyed by the value the command was called with, so a test can choose which call to complete.
  std::map<std::uint64_t, Completion<std::uint64_t>> handles;

  // Values must differ between calls parked together. `emplace` keeps the first handle under a
  // value, so a duplicate would not be stored and `wait_for` would count one too few. The default
  // 0 serves `park_and_throw`, which has no argument.
  void park(Completion<std::uint64_t> handle, std::uint64_t value = 0) {
    {
      std::lock_guard lock(mutex);
      handles.emplace(value, std::move(handle));
    }
    arrived.notify_all();
  }
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // The condition looks at the map itself, so handles parked before the wait began are counted
    // and their notification is not missed.
    arrived.wait(lock, [&] { return handles.size() >= count; });
  }
};

std::vector<CommandSpec> deferred_commands(const std::shared_ptr<Parked>& parked) {
  std::vector<CommandSpec> list;
  list.push_back(make_deferred_command(
      "park", [parked](Completion<std::uint64_t> done, std::uint64_t value) { parked->park(std::move(done), value); },
      Integer<std::uint64_t>{"value"}));
  // Takes its completion and lets it go unanswered, which must still produce an answer for the
  // caller.
  list.push_back(make_deferred_command("drop", [](Completion<void>) {}));
  // Parks a copy before it throws, so a completion outlives the failed body and the test can try
  // to answer with it.
  list.push_back(make_deferred_command(
      "park_and_throw", [parked](const Completion<std::uint64_t>& done) {
        parked->park(done);
        throw std::runtime_error("deferred body failed");
      }));
  list.push_back(make_command("echo", Mode::Task, [](std::string v) -> Answer { return v; }, Text{"value"}));
  return list;
}

// Holds `parked` in a base class so that it exists early. Listed ahead of DispatcherTest among the
// bases, it is constructed first, and `deferred_commands(parked)` can then be evaluated for the
// DispatcherTest constructor. As a member of the derived class it would not exist yet.
struct ParkedHolder {
  std::shared_ptr<Parked> parked = std::make_shared<Parked>();
};

class DispatcherDeferredTest : protected ParkedHolder, public DispatcherTest {
 protected:
  DispatcherDeferredTest() : DispatcherTest(deferred_commands(parked)) {
    set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mutex);
      panics.push_back(info);
    });
  }
  ~DispatcherDeferredTest() override {
    runtime->shutdown();
    set_panic_hook(nullptr);
    // Dropping the last copy of an unanswered completion sends an answer, so the handles are
    // cleared here, while the shell in the base fixture is still alive.
    parked->handles.clear();
  }

  std::mutex mutex;
  std::vector<PanicInfo> panics;
};

// More calls wait for their answers than the runtime has workers, and other tasks still run;
// each call is answered once, from the thread that completes it, with its typed outcome.
TEST_F(DispatcherDeferredTest, WaitingCallsHoldNoWorkerAndEachIsAnsweredOnceWhenCompleted) {
  // With 8 hardware threads this makes 10 calls. If the count is unknown and reported as 0, it
  // makes 4.
  const std::size_t waiting = std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<testing::FakeShell::PendingCall> calls;
  for (std::size_t i = 0; i < waiting; ++i) calls.push_back(shell->call("park", {{"value", i}}));
  // All calls must be parked before `echo` is sent. Otherwise it might be served before the others
  // had started to wait, and prove nothing.
  parked->wait_for(waiting);
  EXPECT_EQ(shell->call("echo", {{"value", "still served"}}).wait().value, "still served");
  for (const auto& call : calls) EXPECT_EQ(call.answer_count(), 0);

  // Copies are taken so that both a copy and the parked original of each handle are at hand for
  // the second-answer checks below.
  const std::map<std::uint64_t, Completion<std::uint64_t>> handles = parked->handles;
  std::thread completer([&] {
    // Call 0 is completed with an error and the others with ten times their value, so call 3 must
    // receive 30. An answer delivered to the wrong call would be noticed.
    handles.at(0).answer(std::unexpected(std::string("no count")));
    for (std::size_t i = 1; i < waiting; ++i) handles.at(i).answer(i * 10);
  });
  completer.join();
  EXPECT_EQ(calls[0].wait().ok, false);
  EXPECT_EQ(calls[0].wait().value, "no count");
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].wait().ok);
    EXPECT_EQ(calls[i].wait().value, i * 10);
  }
  // A second answer, from any copy, is ignored.
  EXPECT_TRUE(handles.at(1).answered());
  // Call 1 already holds 10. Copies share the answered state, so 7 is refused by this copy and by
  // the original still in `parked`.
  EXPECT_FALSE(handles.at(1).answer(7));
  EXPECT_FALSE(parked->handles.at(1).answer(7));
  for (const auto& call : calls) EXPECT_EQ(call.answer_count(), 1);
}

TEST_F(DispatcherDeferredTest, UnansweredArgumentFailureAndPanicEachAnswerOnce) {
  auto dropped = shell->call("drop", Json::object());
  EXPECT_FALSE(dropped.wait().ok);
  EXPECT_EQ(dropped.wait().value, "command drop ended without an answer");

  // An argument that fails is answered before the body runs: nothing is parked.
  auto bad = shell->call("park", Json::object());
  EXPECT_EQ(bad.wait().value, missing("park", "value"));

  // A body that throws is a panic; the copy of its completion it left behind answers nothing.
  auto thrown = shell->call("park_and_throw", Json::object());
  EXPECT_EQ(thrown.wait().value, "command park_and_throw failed inside the program");
  // Exactly one handle is expected: the earlier `park` call failed on its argument and never
  // reached its body.
  parked->wait_for(1);
  EXPECT_EQ(parked->handles.size(), 1u);
  // The handle lies under 0, the default value of `park`. The panic has already answered the call,
  // so this answer returns false.
  EXPECT_FALSE(parked->handles.at(0).answer(1));
  // The last copy is dropped before the counts are checked, so an extra answer sent on destruction
  // would be counted.
  parked->handles.clear();
  runtime->shutdown();
  for (const auto* call : {&dropped, &bad, &thrown}) EXPECT_EQ(call->answer_count(), 1);
  std::lock_guard lock(mutex);
  // One panic for three failed calls: neither the dropped completion nor the argument failure is
  // reported as a panic.
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "deferred body failed");
}

TEST(DeferredCommand, DeclaresItsModeAndTypedAnswerAndIsNotAnOrdinaryCommand) {
  const CommandSpec spec = make_deferred_command("later", [](Completion<std::uint64_t>, std::string) {}, Text{"value"});
  EXPECT_EQ(spec.mode, Mode::Deferred);
  // The forms come from the completion's type: std::uint64_t is described as "integer", and the
  // failure as "a text".
  ASSERT_TRUE(spec.answer);
  EXPECT_EQ(spec.answer->result, "integer");
  EXPECT_EQ(spec.answer->failure, "a text");
  // `make_command` refuses the deferred mode, since its body returns an answer and receives no
  // completion.
  EXPECT_THROW(make_command("later", Mode::Deferred, []() -> Answer { return nullptr; }), std::logic_error);
}

// Reserving asks the shell once: a call the shell answered itself (at its end) is answered no more,
// from any copy, and sends nothing when dropped; an open one is sent once, as usual.
TEST(DeferredCommand, AReserveTakesTheAnswerOnlyWhileTheShellStillWaitsForIt) {
  for (const std::optional<bool> shell_open : {std::optional<bool>(false), std::optional<bool>(true), std::optional<bool>()}) {
    SCOPED_TRACE(shell_open ? (*shell_open ? "the shell waits" : "the shell answered") : "the shell has no reserve");
    int sent = 0;
    int asked = 0;
    {
      std::function<bool()> reserve;
      // Counts the question and then gives the shell's reply. With no value in `shell_open` the
      // function stays empty, which stands for a shell without a reserve.
      if (shell_open) reserve = [&] { return ++asked, *shell_open; };
      const Completion<std::uint64_t> done(std::make_shared<detail::PendingReply>(
          "later", [&](shell::CallAnswer) { ++sent; }, nullptr, reserve));
      // Without a reserve function the call is treated as open.
      const bool open = shell_open.value_or(true);
      EXPECT_EQ(done.reserve(), open);
      // A repeated reserve gives the same result without a new question, which is why `asked` ends
      // at 1 and not 2.
      EXPECT_EQ(done.reserve(), open);
      EXPECT_EQ(done.answer(5), open);
      // After the answer nothing is left to reserve, even for the call that was open.
      EXPECT_FALSE(done.reserve());
    }
    EXPECT_EQ(asked, shell_open ? 1 : 0);
    // Expected totals of asked and sent: 1 and 0 when the shell had answered, 1 and 1 when it
    // still waits, 0 and 1 when it has no reserve.
    EXPECT_EQ(sent, shell_open.value_or(true) ? 1 : 0);
  }
}

}  // namespace
}  // namespace palisor
