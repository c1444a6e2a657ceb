// The rate of a child's records: the chatter's budget and the failure reserve of one window, the
// counts of what each left out, and the scope that holds one thread's records to the rate.
#include "core/child_log_rate.hpp"

#include "platform/clock/manual_clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palisor {
namespace {

void report_to_log(std::string_view text) { logging::write_admitted(logging::Level::Warn, "child", text); }

// The messages written while it lives, every level passing.
class Written final : public logging::Sink {
 public:
  static std::shared_ptr<Written> install() {
    auto sink = std::make_shared<Written>();
    logging::install(sink, logging::Filter{logging::Level::Trace, {}});
    return sink;
  }
  ~Written() override = default;
  void write(const logging::Record& record) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(record.message);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Chatter that fills its budget leaves the reserve whole, and a flood of failures leaves the
// chatter's budget whole; each counts what it left out, and the next window reports both.
TEST(ChildLogRate, ChatterAndFailuresHaveBudgetsOfTheirOwn) {
  clock::ManualClock clock;
  ChildLogRate rate;
  for (std::size_t i = 0; i < kChildLogRecords + 7; ++i) {
    EXPECT_EQ(rate.admit(clock.now_steady(), 10).write, i < kChildLogRecords) << i;
  }
  for (std::size_t i = 0; i < kChildFailureRecords; ++i) {
    EXPECT_TRUE(rate.admit(clock.now_steady(), 10, ChildRecord::Failure).write) << "failure " << i;
  }
  EXPECT_FALSE(rate.admit(clock.now_steady(), 10, ChildRecord::Failure).write);
  EXPECT_FALSE(rate.admit(clock.now_steady(), 10, ChildRecord::Failure).write);
  // The reserve's bytes bound it too, in a window of its own.
  clock.advance(kChildLogWindow);
  const ChildLogRate::Admission next = rate.admit(clock.now_steady(), kChildFailureBytes, ChildRecord::Failure);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.left_out, 7u);
  EXPECT_EQ(next.failures_left_out, 2u);
  EXPECT_FALSE(rate.admit(clock.now_steady(), 1, ChildRecord::Failure).write);
  EXPECT_TRUE(rate.admit(clock.now_steady(), kChildLogBytes).write) << "chatter has its own bytes";
  EXPECT_EQ(rate.take_failures_left_out(), 1u);
  EXPECT_EQ(rate.take_left_out(), std::nullopt);
  EXPECT_EQ(child_lines_left_out(7), "7 lines left out (more than 100 lines or 64 KiB in 10 s)");
  EXPECT_EQ(child_failures_left_out(2), "2 failure records left out (more than 20 failure records or 16 KiB in 10 s)");
}

// A scope rates every record its thread writes, by the budget it names (by level: errors draw on
// the reserve); an inner scope holds until it ends; other threads and the time after the scope
// are not rated.
TEST(ChildLogRate, AScopeHoldsItsThreadsRecordsToTheRate) {
  const std::shared_ptr<Written> sink = Written::install();
  clock::ManualClock clock;
  ChildLogRate rate;
  {
    const ChildRecordScope outer(rate, clock, ScopeBudget::ByLevel, report_to_log);
    for (std::size_t i = 0; i < kChildLogRecords + 5; ++i) logging::warn("program", "chatter {}", i);
    logging::error("program", "a failure");
    {
      const ChildRecordScope inner(rate, clock, ScopeBudget::Chatter, report_to_log);
      logging::error("program", "an error the child named");
    }
    std::thread([] { logging::warn("program", "another thread"); }).join();
    for (std::size_t i = 0; i < kChildFailureRecords; ++i) logging::error("program", "failure {}", i);
    clock.advance(kChildLogWindow);
    logging::info("program", "next window");
  }
  logging::warn("program", "after the scope");
  const std::vector<std::string> written = sink->messages();
  logging::install(nullptr, logging::Filter{});
  ASSERT_EQ(written.size(), kChildLogRecords + 1 + 1 + (kChildFailureRecords - 1) + 3 + 1);
  EXPECT_EQ(written[kChildLogRecords - 1], "chatter 99");
  EXPECT_EQ(written[kChildLogRecords], "a failure");
  EXPECT_EQ(written[kChildLogRecords + 1], "another thread");
  EXPECT_EQ(written[kChildLogRecords + 2], "failure 0");
  EXPECT_EQ(written[kChildLogRecords + kChildFailureRecords], "failure 18");
  const std::vector<std::string> tail(written.end() - 4, written.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"6 lines left out (more than 100 lines or 64 KiB in 10 s)",
                                            "1 failure records left out (more than 20 failure records or 16 KiB in 10 s)",
                                            "next window", "after the scope"}));
}

}  // namespace
}  // namespace palisor
