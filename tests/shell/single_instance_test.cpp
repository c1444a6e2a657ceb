// Single-instance handling: where the lock and socket live, a handover acknowledged before the
// holder's callback, a second holder refused, leftovers of a killed copy that block nothing, a
// holder that accepts no one with its queue full, one whose full queue it then serves, one that
// never reads the line, and the peers the holder does not hear (another user, an overlong or
// malformed line).
#include "platform/shell/single_instance.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace palisor::shell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The handovers a holder passed on.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Handover> handovers;

  std::function<void(Handover)> callback() {
    return [this](Handover h) {
      std::lock_guard lock(mutex);
      handovers.push_back(std::move(h));
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return handovers.size();
  }
};

// Connects to the socket and sends `text`; answers what came back before the holder closed.
std::string talk(const stdfs::path& socket_path, const std::string& text) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char buffer[64];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(SingleInstanceTest, EachDataFolderHasItsPlaceInTheRuntimeFolderElseTheDataFolder) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  const auto a = single_instance_place("com.palisor.app", "/home/ada/.local/share/com.palisor.app");
  const auto b = single_instance_place("com.palisor.app", "/home/bo/.local/share/com.palisor.app");
  EXPECT_EQ(a.folder, "/run/user/7/com.palisor.app");
  EXPECT_TRUE(a.name.starts_with("single-instance-")) << a.name;
  EXPECT_NE(a.name, b.name);
  EXPECT_EQ(a.name, single_instance_place("com.palisor.app", "/home/ada/.local/share/com.palisor.app").name);
  for (const char* runtime : {"relative/run", ""}) {
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    const auto fallback = single_instance_place("com.palisor.app", "/data/com.palisor.app");
    EXPECT_EQ(fallback.folder, "/data/com.palisor.app");
    EXPECT_EQ(fallback.name, "single-instance");
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstanceTest, TheHolderTakesHandoversAndASecondHolderIsRefused) {
  testing::TempDir temp;
  const SingleInstancePlace place{temp / "run" / "com.palisor.app", "single-instance-x"};
  const Handover handover{{"--headless", "/home/ada/notes.txt"}, "/home/ada"};

  // Nobody holds it yet: nothing is created.
  EXPECT_EQ(hand_over_to_running_copy(place, handover), HandoverResult::NoRunningCopy);
  EXPECT_FALSE(stdfs::exists(temp / "run"));

  Received received;
  auto holder = SingleInstanceHolder::hold(place, received.callback());
  ASSERT_TRUE(holder) << holder.error().text;
  EXPECT_EQ(stdfs::status(place.folder).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status((*holder)->socket_path()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  EXPECT_EQ(hand_over_to_running_copy(place, handover), HandoverResult::Delivered);
  {
    std::unique_lock lock(received.mutex);
    // The acknowledgement comes before the callback: wait for it.
    received.changed.wait(lock, [&] { return !received.handovers.empty(); });
    EXPECT_EQ(received.handovers[0].args, handover.args);
    EXPECT_EQ(received.handovers[0].cwd, "/home/ada");
  }

  const auto second = SingleInstanceHolder::hold(place, nullptr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere);

  const stdfs::path socket_path = (*holder)->socket_path();
  holder->reset();
  EXPECT_FALSE(stdfs::exists(socket_path));
  EXPECT_EQ(hand_over_to_running_copy(place, handover), HandoverResult::NoRunningCopy);
  EXPECT_TRUE(SingleInstanceHolder::hold(place, nullptr));
}

// A copy that has begun to end takes no handover: the later start is told so, waits for the lock
// and takes it itself once the ending copy lets it go; it never answers while the copy holds it.
TEST(SingleInstanceTest, AnEndingHolderSendsALaterStartOnToTakeTheLock) {
  testing::TempDir temp;
  const SingleInstancePlace place{temp.path(), "single-instance"};
  Received received;
  auto holder = SingleInstanceHolder::hold(place, received.callback());
  ASSERT_TRUE(holder) << holder.error().text;
  (*holder)->begin_ending();
  EXPECT_EQ(hand_over_to_running_copy(place, {{"--headless"}, "/"}), HandoverResult::Ending);
  EXPECT_EQ(received.count(), 0u);
  EXPECT_EQ(wait_for_ending_copy(place, {{}, "/"}, 100ms).outcome, EndingCopyOutcome::TimedOut);

  std::thread ender([&] { holder->reset(); });
  EndingCopyWait waited = wait_for_ending_copy(place, {{}, "/"}, 20s);
  ender.join();
  ASSERT_EQ(waited.outcome, EndingCopyOutcome::Taken);
  // The lock stays taken: nobody else becomes first, and the holder made from it takes launches.
  EXPECT_TRUE(SingleInstanceHolder::hold(place, nullptr).error().held_elsewhere);
  auto next = SingleInstanceHolder::hold(place, received.callback(), std::move(waited.lock));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(hand_over_to_running_copy(place, {{}, "/"}), HandoverResult::Delivered);
}

// Three starts meet an ending copy. As it lets the lock go one of them takes it, and the two that
// lost the race hand their launches over to it as soon as it listens, not when their wait runs out.
TEST(SingleInstanceTest, OfThreeStartsDuringAnEndingOneBecomesFirstAndTheOthersReachIt) {
  testing::TempDir temp;
  const SingleInstancePlace place{temp.path(), "single-instance"};
  auto ending = SingleInstanceHolder::hold(place, nullptr);
  ASSERT_TRUE(ending) << ending.error().text;
  (*ending)->begin_ending();

  Received received;  // the launches the new first copy takes
  std::mutex mutex;
  std::condition_variable changed;
  int met_ending = 0;
  std::vector<EndingCopyOutcome> outcomes;
  std::unique_ptr<SingleInstanceHolder> first;
  std::vector<std::thread> starts;
  for (int i = 0; i < 3; ++i) {
    starts.emplace_back([&, i] {
      const Handover handover{{"start " + std::to_string(i)}, "/"};
      if (hand_over_to_running_copy(place, handover) != HandoverResult::Ending) return;
      {
        std::lock_guard lock(mutex);
        ++met_ending;
      }
      changed.notify_all();
      // A limit only a fault reaches: the losers must not wait for it.
      EndingCopyWait waited = wait_for_ending_copy(place, handover, 20s);
      std::lock_guard lock(mutex);
      outcomes.push_back(waited.outcome);
      if (waited.outcome == EndingCopyOutcome::Taken) {
        auto held = SingleInstanceHolder::hold(place, received.callback(), std::move(waited.lock));
        if (held) first = std::move(*held);
      }
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return met_ending == 3; })) << "not every start met the ending copy";
  }
  ending->reset();
  for (auto& start : starts) start.join();

  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), EndingCopyOutcome::Taken), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), EndingCopyOutcome::Delivered), 2);
  ASSERT_NE(first, nullptr);
  // A launch is acknowledged before the holder's callback takes it: wait for both.
  std::unique_lock lock(received.mutex);
  EXPECT_TRUE(received.changed.wait_for(lock, 20s, [&] { return received.handovers.size() == 2; }))
      << "the new first copy took " << received.handovers.size() << " of the 2 launches handed over";
}

TEST(SingleInstanceTest, LeftoversOfAKilledCopyBlockNothing) {
  testing::TempDir temp;
  const SingleInstancePlace place{temp.path(), "single-instance"};
  // A copy that was killed leaves its socket bound to nobody and its lock file unlocked.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (temp / "single-instance.sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ::close(::open((temp / "single-instance.lock").c_str(), O_CREAT | O_WRONLY, 0600));
  }
  EXPECT_EQ(hand_over_to_running_copy(place, {{}, "/"}), HandoverResult::NoRunningCopy);
  Received received;
  auto holder = SingleInstanceHolder::hold(place, received.callback());
  ASSERT_TRUE(holder) << holder.error().text;
  EXPECT_EQ(hand_over_to_running_copy(place, {{}, "/"}), HandoverResult::Delivered);
}

// A holder played by the test: the lock of `place` taken and its socket listening, nothing
// served unless the test serves it.
struct PlayedHolder {
  explicit PlayedHolder(const SingleInstancePlace& place) {
    lock = ::open((place.folder / (place.name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    locked = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (place.folder / (place.name + ".sock")).c_str(), sizeof address.sun_path - 1);
    listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 8) == 0;
  }
  ~PlayedHolder() {
    for (int fd : queued) ::close(fd);
    for (int fd : {listener, lock}) {
      if (fd >= 0) ::close(fd);
    }
  }
  PlayedHolder(const PlayedHolder&) = delete;
  PlayedHolder& operator=(const PlayedHolder&) = delete;

  // Connects until the queue is full (the connections of earlier starts, never accepted); false
  // when a connect failed for another reason.
  bool fill_queue() {
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const bool full = errno == EAGAIN;
        ::close(fd);
        return full;
      }
      queued.push_back(fd);
    }
  }
  // The next connection, accepted within 20 s, or -1.
  int accept_next() {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 20'000) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Stops listening: a start that waits on the holder is let go, so that a test ends.
  void stop() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(std::exchange(listener, -1));
  }

  int lock = -1;
  int listener = -1;
  bool locked = false;
  bool listening = false;
  sockaddr_un address{};
  std::vector<int> queued;
};

// A holder played by the test over a place of its own.
class PlayedHolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(holder.locked && holder.listening); }

  testing::TempDir temp;
  const SingleInstancePlace place{temp.path(), "single-instance"};
  PlayedHolder holder{place};
};

// A copy whose threads no longer run (a hung thread holds its image past its end) keeps its lock
// and its socket but accepts no one; the connections of earlier starts fill its queue. A later
// start is told at once that nobody answered, instead of waiting on the queue for ever.
TEST_F(PlayedHolderTest, AHolderThatAcceptsNoOneIsNotWaitedOnOnceItsQueueIsFull) {
  ASSERT_TRUE(holder.fill_queue());

  auto handed = std::async(std::launch::async, [&] { return hand_over_to_running_copy(place, {{}, "/"}); });
  const bool answered = handed.wait_for(20s) == std::future_status::ready;
  holder.stop();
  EXPECT_TRUE(answered) << "the start waited on the full queue of a copy that accepts no one";
  EXPECT_EQ(handed.get(), HandoverResult::Unanswered);
}

// A busy holder whose queue is full when the start first connects, and who then serves it: the
// connect is tried again within its tries, and the launch is handed over.
TEST_F(PlayedHolderTest, AFullQueueIsTriedAgainUntilTheBusyHolderServesIt) {
  ASSERT_TRUE(holder.fill_queue());

  auto refused = std::make_shared<std::promise<void>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  HandoverTestHooks hooks;
  hooks.connect_refused = [refused, told] {
    if (!told->exchange(true)) refused->set_value();
  };
  auto handed = std::async(std::launch::async, [&] { return hand_over_to_running_copy(place, {{"x"}, "/"}, hooks); });
  ASSERT_EQ(refused->get_future().wait_for(20s), std::future_status::ready) << "the start never met the full queue";

  // The holder gets to its queue: the earlier starts' connections, then the start's own.
  for (std::size_t i = 0; i < holder.queued.size(); ++i) {
    const int earlier = holder.accept_next();
    ASSERT_GE(earlier, 0);
    ::close(earlier);
  }
  const int start = holder.accept_next();
  if (start < 0) holder.stop();
  ASSERT_GE(start, 0) << "the start did not connect again";
  std::string line;
  char buffer[256];
  for (ssize_t n; line.find('\n') == std::string::npos && (n = ::read(start, buffer, sizeof buffer)) > 0;) {
    line.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(line, handover_line({{"x"}, "/"}));
  ASSERT_EQ(::send(start, "ok\n", 3, MSG_NOSIGNAL), 3);
  ASSERT_EQ(handed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(handed.get(), HandoverResult::Delivered);
  ::close(start);
}

// A holder that accepts the start and never reads: once the socket is full the line waits for room
// only as long as the connect's tries may take, and the holder counts as one that did not answer.
TEST_F(PlayedHolderTest, ALineTheHolderNeverReadsIsGivenUpAtItsBound) {

  HandoverTestHooks hooks;
  hooks.send_buffer_bytes = 4096;  // a socket a long launch does not fit in
  const Handover long_launch{{std::string(60'000, 'a')}, "/"};
  auto handed = std::async(std::launch::async, [&] { return hand_over_to_running_copy(place, long_launch, hooks); });
  const int start = holder.accept_next();
  const bool answered = handed.wait_for(20s) == std::future_status::ready;
  if (start >= 0) ::close(start);  // lets a start that waits on the full socket go, so that the test ends
  holder.stop();
  ASSERT_GE(start, 0) << "the start never connected";
  EXPECT_TRUE(answered) << "the start waited on a holder that never reads";
  EXPECT_EQ(handed.get(), HandoverResult::Unanswered);
}

TEST(SingleInstanceTest, APlaceTooLongForASocketAddressStillWorks) {
  testing::TempDir temp;
  const SingleInstancePlace place{temp / std::string(120, 'd'), "single-instance"};
  Received received;
  auto holder = SingleInstanceHolder::hold(place, received.callback());
  ASSERT_TRUE(holder) << holder.error().text;
  EXPECT_EQ(hand_over_to_running_copy(place, {{"a"}, "/"}), HandoverResult::Delivered);
}

TEST(SingleInstanceTest, PeersThatAreNotHeard) {
  testing::TempDir temp;
  const SingleInstancePlace place{temp.path(), "single-instance"};
  Received received;
  auto holder = SingleInstanceHolder::hold(place, received.callback());
  ASSERT_TRUE(holder) << holder.error().text;
  const stdfs::path socket_path = (*holder)->socket_path();

  EXPECT_EQ(talk(socket_path, std::string(70'000, 'x') + "\n"), "");
  EXPECT_EQ(talk(socket_path, "{\"args\":[1],\"cwd\":\"/\"}\n"), "");
  EXPECT_EQ(talk(socket_path, "{\"args\":[],\"cwd\":\"/\",\"more\":1}\n"), "");
  EXPECT_EQ(talk(socket_path, "not json\n"), "");
  EXPECT_EQ(talk(socket_path, handover_line({{"x"}, "/"})), "ok\n");  // the same user is heard

  // A peer running as another user (a child dropped to nobody) is refused, although the test
  // opened the folder and the socket to it.
  if (::getuid() == 0) {
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
    const std::string line = handover_line({{"--headless"}, "/"});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
      (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      char buffer[8];
      ::_exit(::read(fd, buffer, sizeof buffer) > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acknowledged, 3: could not drop to nobody, 4: could not connect";
  }
  // Peers are served one at a time: once a last good handover has been passed on, every earlier
  // peer has been dealt with.
  EXPECT_EQ(talk(socket_path, handover_line({{"y"}, "/"})), "ok\n");
  std::unique_lock lock(received.mutex);
  received.changed.wait(lock, [&] { return received.handovers.size() >= 2 && received.handovers.back().args[0] == "y"; });
  EXPECT_EQ(received.handovers.size(), 2u);
}

}  // namespace
}  // namespace palisor::shell
