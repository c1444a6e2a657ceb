// Panic description, the hook chain, and the program's hook (record, event, previous hook).
#include "core/panic.hpp"
#include "capture_sink.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace palisor {
namespace {

// Turns whatever `thrower` throws into a PanicInfo. The description is made inside the handler
// because std::current_exception() is null once the handler has ended. A thrower that throws
// nothing yields an empty PanicInfo, so the expectations on its message then fail.
PanicInfo describe(auto thrower) {
  try {
    thrower();
  } catch (...) {
    return describe_panic(std::current_exception());
  }
  return {};
}

TEST(DescribePanic, PayloadsAndLocations) {
  // The expected location is the line right below, so the `panic` call has to stay there; a line
  // put between the two makes the expected number wrong.
  const int line = __LINE__ + 1;
  const PanicInfo p = describe([] { panic("index out of range"); });
  EXPECT_EQ(p.message, "index out of range");
  EXPECT_EQ(p.location, std::string(__FILE__) + ":" + std::to_string(line));

  struct Case {
    PanicInfo info;
    const char* message;
  };
  for (const Case& c : {
           // None of these payloads comes from `panic`, so none carries a location. An int has no
           // text to show and gets the fixed placeholder instead.
           Case{describe([] { throw std::runtime_error("built " + std::to_string(42)); }), "built 42"},
           Case{describe([] { throw std::string("a text"); }), "a text"},
           Case{describe([] { throw "a fixed text"; }), "a fixed text"},
           Case{describe([] { throw 7; }), "<non-string panic payload>"},
       }) {
    EXPECT_EQ(c.info.message, c.message);
    EXPECT_EQ(c.info.location, "<unknown>");
  }
}

// Restores the process-wide hook after each test.
class PanicHookTest : public ::testing::Test {
 protected:
  // Taking the hook also leaves the default one in place, so each test starts from the default
  // whatever was set before it.
  void SetUp() override { saved_ = take_panic_hook(); }
  void TearDown() override { set_panic_hook(saved_); }

  // A "previous" hook that records its calls into `events`.
  void set_recording_previous() {
    // The hook captures this fixture, so it must not stay set after the fixture is gone; TearDown
    // puts the saved hook back before the members are destroyed.
    set_panic_hook([this](const PanicInfo& info) { note("previous " + info.message + " @ " + info.location); });
  }
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(text));
  }
  PanicEmitter recording_emitter() {
    return [this](std::string_view event, const Json& payload) {
      note("emit " + std::string(event) + " " + write_json(payload));
    };
  }

  std::vector<std::string> events;

 private:
  PanicHook saved_;
  std::mutex mutex_;
};

TEST_F(PanicHookTest, BeforeInstallationOnlyThePreviousHookRuns) {
  testing::ScopedCapture capture;
  set_recording_previous();
  run_guarded([] { throw std::runtime_error("early"); });
  // A std::runtime_error holds no source location, hence `<unknown>`.
  EXPECT_EQ(events, std::vector<std::string>{"previous early @ <unknown>"});
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST_F(PanicHookTest, InstalledHookLogsEmitsThenChains) {
  testing::ScopedCapture capture;
  set_recording_previous();
  // The recording hook has to be set before this call, as the installed hook goes on to the one it
  // finds in place.
  install_panic_hook(recording_emitter());
  // The Panic is built by hand so that the expected texts can be read from `fault.location()`
  // instead of a computed line number.
  const Panic fault("no value", std::source_location::current());
  report_panic(std::make_exception_ptr(fault));

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "emit app-panic {\"location\":\"" + fault.location() + "\"}");
  EXPECT_EQ(events[1], "previous no value @ " + fault.location());
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, "palisor_lib"),
            std::vector<std::string>{"[panic] no value at " + fault.location()});
  // Counts records of every level and target, so an extra log line from the emission or the
  // chaining would fail here.
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

TEST_F(PanicHookTest, NonTextPayloadIsNamedAndTheEventIsTheSame) {
  testing::ScopedCapture capture;
  set_recording_previous();
  install_panic_hook(recording_emitter());
  report_panic(std::make_exception_ptr(3.5));
  EXPECT_EQ(capture.sink().messages(logging::Level::Error, "palisor_lib"),
            std::vector<std::string>{"[panic] <non-string panic payload> at <unknown>"});
  // The event carries only the location, never the message, so a payload without text changes
  // nothing in its form.
  EXPECT_EQ(events.front(), "emit app-panic {\"location\":\"<unknown>\"}");
}

TEST_F(PanicHookTest, WithLoggingOffTheEventAndPreviousHookStillRun) {
  logging::install(nullptr, {});
  set_recording_previous();
  install_panic_hook(recording_emitter());
  run_guarded([] { panic("quiet"); });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("emit app-panic"));
  EXPECT_TRUE(events[1].starts_with("previous quiet"));
}

TEST_F(PanicHookTest, AFailedEmissionIsSilent) {
  testing::ScopedCapture capture;
  set_recording_previous();
  install_panic_hook([](std::string_view, const Json&) { throw std::runtime_error("event loop gone"); });
  // `run_guarded` answers false because its callable threw. The emitter's own exception neither
  // escapes nor adds a second record, and the previous hook is still reached.
  EXPECT_FALSE(run_guarded([] { panic("late"); }));
  EXPECT_EQ(capture.sink().records().size(), 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("previous late"));
}

TEST_F(PanicHookTest, TakeHookLeavesTheDefaultInPlace) {
  set_recording_previous();
  // From here the default hook handles reports: it writes to stderr, and `events` stays empty
  // until the taken hook is called directly.
  PanicHook taken = take_panic_hook();
  ::testing::internal::CaptureStderr();
  report_panic(std::make_exception_ptr(std::runtime_error("to stderr")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "panicked at <unknown>:\nto stderr\n");
  EXPECT_TRUE(events.empty());
  taken(PanicInfo{"direct", "f:1"});
  EXPECT_EQ(events, std::vector<std::string>{"previous direct @ f:1"});
}

}  // namespace
}  // namespace palisor
