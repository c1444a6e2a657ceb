// The helper's connection to the system bus and its one D-Bus event thread. sd-bus is used on
// that thread alone: other threads hand it work with post(). The thread keeps the object cache of
// org.bluez current from its signals (only those whose sender is the name's owner), tells the
// listeners of each change, runs method calls asynchronously with their own time-out, and reads
// the descriptors it is given to watch. Listeners, reply and descriptor handlers run on the
// thread and only post onward; they never wait.
#pragma once

#include "platform/await_bounded.hpp"
#include "platform/bluez/objects.hpp"
#include "platform/platform.hpp"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace palisor::ble_helper::ble::bluez {

inline constexpr const char* kBluezName = "org.bluez";

// A D-Bus error as the platform's error: "<name>: <message>" and the errno sd-bus maps it to.
PlatformError bus_error(const sd_bus_error* error);
// A failed sd-bus call as the platform's error: "<what>: <strerror>" and the errno.
PlatformError errno_error(const std::string& what, int negative_errno);

// Whether org.bluez answers on the bus, once the thread has asked.
enum class Presence : std::uint8_t { Pending, Present, Absent };

// The outcome of one method call: the reply (null on a failure) or the error.
struct Reply {
  sd_bus_message* message = nullptr;  // valid during the handler only
  std::optional<sd_bus_error> error;  // the error of a failed call (the bus's own included)
};
using ReplyHandler = std::function<void(const Reply&)>;
using Appender = std::function<int(sd_bus_message*)>;

// A started call; cancel() drops its reply (the handler then never runs).
class CallHandle {
 public:
  std::atomic<bool> cancelled = false;
  sd_bus_slot* slot = nullptr;  // bus thread only
};
using CallPtr = std::shared_ptr<CallHandle>;

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and starts the thread, which
  // then asks whether org.bluez is there and reads its objects. Fails at once without a bus.
  static Result<std::shared_ptr<Bus>> open_system(WarningSink warn);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Runs `job` on the bus thread (at once when called there). False once the thread has left
  // its loop for good: the job is dropped, and no handler of the bus runs any more.
  bool post(std::function<void(sd_bus*)> job);
  bool on_bus_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

  // A method call of org.bluez (or of the bus, with `destination`); bus thread or any thread.
  CallPtr call(std::string path, std::string interface, std::string member, Appender append,
               std::chrono::milliseconds timeout, ReplyHandler done, std::string destination = kBluezName);
  void cancel(const CallPtr& call);

  const ObjectCache& objects() const { return cache_; }
  // The unique name that owns org.bluez (empty while none); bus thread only.
  const std::string& bluez_owner() const { return owner_; }

  // Listens to every change of the cache and to the presence (bus thread).
  std::uint64_t listen(std::function<void(const ObjectChange&)> listener);
  void unlisten(std::uint64_t token);
  // Runs `handler` once the presence is known (at once when it is), on the bus thread.
  void when_known(std::function<void(Presence)> handler);
  Presence presence() const { return presence_.load(); }

  // Watches a descriptor for input (bus thread); `readable` runs while it has input or ends.
  void watch(int fd, std::function<void()> readable);
  void unwatch(int fd);

  WarningSink warn;

 private:
  explicit Bus(sd_bus* bus, WarningSink warn);
  // The shared pointer's deleter (see bus.cpp).
  void release();
  void wake();
  void run();
  void drain_jobs();
  void start();
  void fetch_objects();
  void set_presence(Presence presence);
  void publish(const std::vector<ObjectChange>& changes);
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error* error);
  void handle_signal(sd_bus_message* m);

  sd_bus* bus_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> stopping_ = false;
  bool orphaned_ = false;  // the last reference went on the bus thread; bus thread only
  std::mutex jobs_mutex_;
  std::deque<std::function<void(sd_bus*)>> jobs_;
  bool ended_ = false;  // the thread has left its loop (under jobs_mutex_)
  ObjectCache cache_;
  std::string owner_;
  std::atomic<Presence> presence_ = Presence::Pending;
  std::vector<std::function<void(Presence)>> presence_waiters_;
  std::mutex listeners_mutex_;
  std::map<std::uint64_t, std::shared_ptr<const std::function<void(const ObjectChange&)>>> listeners_;
  std::uint64_t last_token_ = 0;
  std::map<int, std::shared_ptr<std::function<void()>>> watched_;
  sd_bus_slot* signal_slot_ = nullptr;
};

}  // namespace palisor::ble_helper::ble::bluez
