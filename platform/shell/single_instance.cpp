// The lock file, the Unix socket beside it and the listener thread of the first copy; the
// handover of a later start.
#include "platform/shell/single_instance.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace palisor::shell {

namespace {

constexpr std::size_t kMaxInstanceLineBytes = 64u << 10;
constexpr int kPeerWaitMs = 2000;    // a peer's line, or the holder's acknowledgement
constexpr int kConnectTries = 10;    // a holder that has its lock but not yet its socket
constexpr int kConnectGapMs = 50;
// How long the send of the line may wait for room in the socket: as long as the connect's tries.
constexpr int kSendWaitMs = kConnectTries * kConnectGapMs;
constexpr std::string_view kAck = "ok\n";
constexpr std::string_view kEnding = "ending\n";  // the holder is ending: it takes no handover
constexpr int kLockPollMs = 50;

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::string lock_name(const SingleInstancePlace& place) { return place.name + ".lock"; }
std::string socket_name(const SingleInstancePlace& place) { return place.name + ".sock"; }

// The socket's address: its path when it fits, else the path through the open folder.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path, int folder_fd, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) text = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether the peer of a connected socket runs as this process's user.
bool peer_is_own_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::getuid();
}

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the time is up.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads up to and including the first line feed, at most `limit` bytes, before the deadline.
std::optional<std::string> read_line(int fd, std::size_t limit, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::string text;
  char buffer[4096];
  while (text.find('\n') == std::string::npos) {
    if (text.size() > limit || !wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  text.resize(text.find('\n'));
  if (text.size() > limit) return std::nullopt;
  return text;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the whole of `text` on a non-blocking socket, waiting for room at most until the deadline:
// false for a peer that does not take it by then, or a failed send.
bool send_all_within(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

std::string hex_digest(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

SingleInstancePlace single_instance_place(std::string_view identifier, const std::filesystem::path& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && std::filesystem::path(runtime).is_absolute()) {
    return {std::filesystem::path(runtime) / std::string(identifier),
            "single-instance-" + hex_digest(data_dir.lexically_normal().string())};
  }
  return {data_dir, "single-instance"};
}

std::string handover_line(const Handover& handover) {
  nlohmann::json line;
  line["args"] = handover.args;
  line["cwd"] = handover.cwd;
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<Handover> read_handover_line(std::string_view line) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  auto args = value.find("args");
  auto cwd = value.find("cwd");
  if (args == value.end() || !args->is_array() || cwd == value.end() || !cwd->is_string()) return std::nullopt;
  Handover handover;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    handover.args.push_back(arg.get<std::string>());
  }
  handover.cwd = cwd->get<std::string>();
  return handover;
}

HandoverResult hand_over_to_running_copy(const SingleInstancePlace& place, const Handover& handover,
                                         const HandoverTestHooks& hooks) {
  Fd folder(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return HandoverResult::NoRunningCopy;
  Fd lock(::openat(folder.fd, lock_name(place).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!lock) return HandoverResult::NoRunningCopy;
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return HandoverResult::NoRunningCopy;  // released on close
  if (errno != EWOULDBLOCK) return HandoverResult::NotAcknowledged;

  const std::string line = handover_line(handover);
  if (line.size() > kMaxInstanceLineBytes + 1) return HandoverResult::NotAcknowledged;
  const auto address = socket_address(place.folder / socket_name(place), folder.fd, socket_name(place));
  if (!address) return HandoverResult::NotAcknowledged;
  // Connected and sent without waiting: a holder whose threads no longer run (a copy that a hung
  // thread holds past its end) accepts no one and reads nothing, and once its queue or its socket
  // is full a blocking connect or send would wait for ever. A full queue (EAGAIN) is tried again as
  // any failed connect is, so a busy holder that serves its queue is still reached within the
  // tries; a line that finds no room within as long again is a holder that did not answer.
  Fd socket;
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return HandoverResult::NotAcknowledged;
    if (hooks.send_buffer_bytes > 0) {
      (void)::setsockopt(socket.fd, SOL_SOCKET, SO_SNDBUF, &hooks.send_buffer_bytes, sizeof hooks.send_buffer_bytes);
    }
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
    socket.reset();
    if (hooks.connect_refused) hooks.connect_refused();
    std::this_thread::sleep_for(std::chrono::milliseconds(kConnectGapMs));
  }
  if (!socket) return HandoverResult::Unanswered;
  if (!peer_is_own_user(socket.fd)) return HandoverResult::NotAcknowledged;
  const auto send_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
  if (!send_all_within(socket.fd, line, send_deadline)) return HandoverResult::Unanswered;
  const auto ack = read_line(socket.fd, kEnding.size(), kPeerWaitMs);
  if (ack && *ack + "\n" == kAck) return HandoverResult::Delivered;
  if (ack && *ack + "\n" == kEnding) return HandoverResult::Ending;
  return HandoverResult::Unanswered;
}

TakenLock::TakenLock(TakenLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TakenLock& TakenLock::operator=(TakenLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TakenLock::~TakenLock() {
  if (fd_ >= 0) ::close(fd_);
}

int TakenLock::release() { return std::exchange(fd_, -1); }

EndingCopyWait wait_for_ending_copy(const SingleInstancePlace& place, const Handover& handover,
                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The lock itself, the moment it is free: taken, it stays taken.
    Fd folder(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd lock(folder ? ::openat(folder.fd, lock_name(place).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                   : -1);
    if (lock && ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
      EndingCopyWait taken;
      taken.outcome = EndingCopyOutcome::Taken;
      taken.lock = TakenLock(std::exchange(lock.fd, -1));
      return taken;
    }
    // Held: by the ending copy still (it answers so), or by a start that was quicker, which takes
    // this launch as soon as it listens.
    if (hand_over_to_running_copy(place, handover) == HandoverResult::Delivered) {
      EndingCopyWait delivered;
      delivered.outcome = EndingCopyOutcome::Delivered;
      return delivered;
    }
    if (std::chrono::steady_clock::now() >= deadline) return EndingCopyWait{};
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
  }
}

struct SingleInstanceHolder::Impl {
  Fd folder;
  Fd lock;
  Fd listener;
  Fd wake;  // eventfd: the destructor stops the listener thread
  std::filesystem::path socket_path;
  std::string socket_name;
  std::function<void(Handover)> on_handover;
  std::atomic<bool> ending{false};  // begin_ending() was called: handovers are answered kEnding
  std::thread thread;

  void listen_loop() {
    for (;;) {
      pollfd fds[2] = {{wake.fd, POLLIN, 0}, {listener.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents == 0) continue;
      Fd peer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      serve(peer.fd);
    }
  }

  // One peer: its user, its one line, the acknowledgement, then the callback. An ending copy
  // answers so and takes nothing.
  void serve(int peer) {
    if (!peer_is_own_user(peer)) return;
    const auto line = read_line(peer, kMaxInstanceLineBytes, kPeerWaitMs);
    if (!line) return;
    auto handover = read_handover_line(*line);
    if (!handover) return;
    if (ending.load()) {
      (void)write_all(peer, kEnding);
      return;
    }
    if (!write_all(peer, kAck)) return;
    if (on_handover) on_handover(std::move(*handover));
  }
};

SingleInstanceHolder::SingleInstanceHolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<SingleInstanceHolder>, SingleInstanceHolder::Failure> SingleInstanceHolder::hold(
    const SingleInstancePlace& place, std::function<void(Handover)> on_handover, TakenLock taken) {
  auto fail = [](std::string text) { return std::unexpected(Failure{false, std::move(text)}); };
  auto impl = std::make_unique<Impl>();
  std::error_code error;
  if (!std::filesystem::is_directory(place.folder, error)) {
    std::filesystem::create_directories(place.folder, error);
    if (error) return fail("cannot create " + place.folder.string() + ": " + error.message());
    if (::chmod(place.folder.c_str(), 0700) != 0) return fail(errno_text("chmod " + place.folder.string()));
  }
  impl->folder = Fd(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!impl->folder) return fail(errno_text("open " + place.folder.string()));
  if (taken) {
    impl->lock = Fd(taken.release());
  } else {
    impl->lock = Fd(::openat(impl->folder.fd, lock_name(place).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!impl->lock) return fail(errno_text("open " + lock_name(place)));
  }
  if (::flock(impl->lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(Failure{true, "another copy holds the lock"});
    return fail(errno_text("flock " + lock_name(place)));
  }

  impl->socket_name = socket_name(place);
  impl->socket_path = place.folder / impl->socket_name;
  const auto address = socket_address(impl->socket_path, impl->folder.fd, impl->socket_name);
  if (!address) return fail("the socket path is too long: " + impl->socket_path.string());
  // The lock is ours: any socket there was left by a copy that is gone.
  if (::unlinkat(impl->folder.fd, impl->socket_name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(errno_text("remove " + impl->socket_path.string()));
  }
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return fail(errno_text("socket"));
  if (::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return fail(errno_text("bind " + impl->socket_path.string()));
  }
  // The folder is 0700 already; the socket itself is made 0600 too.
  if (::fchmodat(impl->folder.fd, impl->socket_name.c_str(), 0600, 0) != 0) return fail(errno_text("chmod socket"));
  if (::listen(impl->listener.fd, 8) != 0) return fail(errno_text("listen"));
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->wake) return fail(errno_text("eventfd"));
  impl->on_handover = std::move(on_handover);
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->listen_loop(); });
  return std::make_unique<SingleInstanceHolder>(std::move(impl));
}

SingleInstanceHolder::~SingleInstanceHolder() {
  const std::uint64_t one = 1;
  while (::write(impl_->wake.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->listener.reset();
  (void)::unlinkat(impl_->folder.fd, impl_->socket_name.c_str(), 0);
  // The lock goes with its descriptor, after the socket is gone.
}

void SingleInstanceHolder::begin_ending() { impl_->ending.store(true); }

const std::filesystem::path& SingleInstanceHolder::socket_path() const { return impl_->socket_path; }

}  // namespace palisor::shell
