// The exclusive file lock: ten tries 300 ms apart on the clock against another holder, a lock
// that frees during the tries, and failures other than "held elsewhere" that end it at once.
#include "platform/lock/file_lock.hpp"

#include "startup_world.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace palisor {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedLocks;

class FileLockTest : public ::testing::Test {
 protected:
  FileLockTest() { clock.set_auto_advance(true); }

  // The lock on `path` through the scripted primitive; answers the outcome and the time it took.
  std::pair<lock::LockOutcome, clock::Duration> take(fs::FsOps& files = fs::real_fs()) {
    const auto start = clock.now_steady();
    lock::LockOutcome outcome = lock::take_file_lock(path, clock, lock::LockTries{}, files, locks);
    return {std::move(outcome), clock.now_steady() - start};
  }

  testing::TempDir dir;
  std::filesystem::path path = dir / "instance.lock";
  clock::ManualClock clock;
  ScriptedLocks locks;
};

TEST_F(FileLockTest, AnotherHolderKeepsItThroughTenTriesAndReleasingItFreesIt) {
  testing::put_file(path, "kept");
  auto [first, first_wait] = take();
  ASSERT_TRUE(std::holds_alternative<lock::FileLock>(first));
  EXPECT_EQ(first_wait, 0s);

  auto [second, second_wait] = take();
  EXPECT_TRUE(std::holds_alternative<lock::HeldElsewhere>(second));
  EXPECT_EQ(locks.tries(), 11);
  EXPECT_EQ(second_wait, 2700ms);  // nine pauses: none after the tenth try

  first = lock::HeldElsewhere{};  // the holder goes away
  auto [third, third_wait] = take();
  EXPECT_TRUE(std::holds_alternative<lock::FileLock>(third));
  EXPECT_EQ(third_wait, 0s);
  EXPECT_EQ(testing::file_text(path), "kept");  // opened, never truncated
}

TEST_F(FileLockTest, ALockThatFreesDuringTheTriesIsTaken) {
  locks.busy(3);
  auto [outcome, waited] = take();
  EXPECT_TRUE(std::holds_alternative<lock::FileLock>(outcome));
  EXPECT_EQ(locks.tries(), 4);
  EXPECT_EQ(waited, 900ms);
}

TEST_F(FileLockTest, OtherFailuresEndAtOnceWithTheSystemsDescription) {
  locks.fail(ENOLCK);
  auto [refused, refused_wait] = take();
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), fs::FsError::from_errno(ENOLCK).message);
  EXPECT_EQ(refused_wait, 0s);
  auto [after, after_wait] = take();  // the failed try's descriptor was closed: nothing holds the file
  EXPECT_TRUE(std::holds_alternative<lock::FileLock>(after));

  fs::FaultyFs faulty;
  faulty.inject({fs::FsOp::Open, "*instance.lock", EACCES});
  auto [unopened, unopened_wait] = take(faulty);
  ASSERT_TRUE(std::holds_alternative<std::string>(unopened));
  EXPECT_EQ(std::get<std::string>(unopened), fs::FsError::from_errno(EACCES).message);
}

}  // namespace
}  // namespace palisor
