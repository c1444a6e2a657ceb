/*
 * Runs the sd-bus connection on one thread and mirrors the objects of org.bluez in a cache. run()
 * alternates between posted jobs, bus messages and a poll() that an eventfd interrupts. start()
 * subscribes to the signals and finds the owner of org.bluez, fetch_objects() fills the cache from
 * a full listing, and handle_signal() then applies the changes and publishes them to the
 * listeners. Calls from other threads enter through the job queue, and their replies come back
 * through on_reply() on the bus thread. The owner, cache, presence waiters and watched descriptors
 * have no lock, so they must be changed on that thread.
 */
#include "platform/bluez/bus.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace palisor::ble_helper::ble::bluez {
namespace {

constexpr std::chrono::milliseconds kBusCallBound{10000};

// Heap context of one call in flight. The slot owns it once free_pending is set as its destroy
// callback; until then call() must delete it itself.
struct PendingReply {
  CallPtr call;
  ReplyHandler done;
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  auto* pending = static_cast<PendingReply*>(userdata);
  // Cancelling does not recall the call: its reply still arrives and is dropped here, and the slot
  // frees the context as usual.
  if (pending->call->cancelled.load()) return 0;
  Reply reply;
  const sd_bus_error* error = sd_bus_message_get_error(m);
  if (error != nullptr) {
    // The message owns its error, so the reply gets a copy, freed after the handler returns. A
    // handler that needs the error later must copy what it wants from it.
    reply.error = SD_BUS_ERROR_NULL;
    sd_bus_error_copy(&*reply.error, error);
  } else {
    reply.message = m;
  }
  if (pending->done) pending->done(reply);
  if (reply.error) sd_bus_error_free(&*reply.error);
  return 0;
}

void free_pending(void* userdata) { delete static_cast<PendingReply*>(userdata); }

// Reports a call that could not be built or sent through the same handler as a failed reply, so
// callers have one error path.
void fail_call(const ReplyHandler& done, int negative_errno) {
  Reply reply;
  reply.error = SD_BUS_ERROR_NULL;
  sd_bus_error_set_errno(&*reply.error, negative_errno);
  if (done) done(reply);
  sd_bus_error_free(&*reply.error);
}

}  // namespace

// A name "org.bluez.Error.Failed" with message "busy" gives the text "org.bluez.Error.Failed:
// busy". An empty message leaves the name alone, and an error without a positive errno becomes
// EIO, so code 0 is kept for a null error.
PlatformError bus_error(const sd_bus_error* error) {
  if (error == nullptr) return PlatformError{0, "unknown D-Bus error"};
  const int code = sd_bus_error_get_errno(error);
  std::string text = error->name ? error->name : "D-Bus error";
  if (error->message && *error->message) text += std::string(": ") + error->message;
  return PlatformError{static_cast<std::uint32_t>(code > 0 ? code : EIO), std::move(text)};
}

// Takes either sign, since sd-bus returns negative codes while errno is positive: -2 and 2 both
// give code 2.
PlatformError errno_error(const std::string& what, int negative_errno) {
  const int code = negative_errno < 0 ? -negative_errno : negative_errno;
  return PlatformError{static_cast<std::uint32_t>(code), what + ": " + std::strerror(code)};
}

Result<std::shared_ptr<Bus>> Bus::open_system(WarningSink warn) {
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_system(&raw);
  if (r < 0) return std::unexpected(errno_error("connect to the system bus", r));
  std::shared_ptr<Bus> bus(new Bus(raw, std::move(warn)), [](Bus* last) { last->release(); });
  if (bus->wake_fd_ < 0) return std::unexpected(errno_error("create the bus thread's wake-up", -errno));
  // The thread gets a raw pointer and holds no reference, so it does not keep the bus alive;
  // release() and the destructor end it.
  bus->thread_ = std::thread([self = bus.get()] { self->run(); });
  return bus;
}

Bus::Bus(sd_bus* bus, WarningSink w) : warn(std::move(w)), bus_(bus) { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// The last reference can go on the bus thread itself (a job or a reply handler held it). That
// thread cannot join itself and is still inside run(): it leaves its loop and frees the bus on its
// way out. Anywhere else the bus is freed at once (the destructor joins the thread).
void Bus::release() {
  if (!on_bus_thread()) {
    delete this;
    return;
  }
  // A plain bool is enough because run() reads it on this same thread. No wake() is needed either,
  // as the thread is not in poll() while it runs this.
  orphaned_ = true;
  stopping_ = true;
}

Bus::~Bus() {
  // Set before wake(), so that the loop sees it once poll() returns. The bus and the eventfd are
  // released after the join because the loop uses both.
  stopping_ = true;
  wake();
  if (thread_.joinable()) {
    if (on_bus_thread()) thread_.detach();  // run() itself, after its loop (release above)
    else thread_.join();
  }
  if (signal_slot_) sd_bus_slot_unref(signal_slot_);
  sd_bus_flush_close_unref(bus_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Bus::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

bool Bus::post(std::function<void(sd_bus*)> job) {
  // Running inline lets a handler on the thread post without waiting for itself. Such a job
  // overtakes those already queued.
  if (on_bus_thread()) {
    job(bus_);
    return true;
  }
  {
    std::lock_guard lock(jobs_mutex_);
    // Checked under the lock that run() takes to set it, so a job accepted here is in the queue
    // before the final drain.
    if (ended_) return false;
    jobs_.push_back(std::move(job));
  }
  wake();
  return true;
}

// Takes one job at a time and runs it without the lock, so other threads can post meanwhile and a
// job may take as long as it needs without blocking them.
void Bus::drain_jobs() {
  for (;;) {
    std::function<void(sd_bus*)> job;
    {
      std::lock_guard lock(jobs_mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(bus_);
  }
}

CallPtr Bus::call(std::string path, std::string interface, std::string member, Appender append,
                  std::chrono::milliseconds timeout, ReplyHandler done, std::string destination) {
  auto handle = std::make_shared<CallHandle>();
  // On the bus thread this job runs at once, so a call that cannot be sent runs `done` before
  // call() has returned its handle.
  post([this, handle, path = std::move(path), interface = std::move(interface), member = std::move(member),
        append = std::move(append), timeout, done = std::move(done), destination = std::move(destination)](sd_bus* bus) {
    // Cancelled while still queued: nothing is sent.
    if (handle->cancelled.load()) return;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, destination.c_str(), path.c_str(), interface.c_str(), member.c_str());
    if (r >= 0 && append) r = append(m);
    if (r < 0) {
      sd_bus_message_unref(m);
      fail_call(done, r);
      return;
    }
    // `done` is copied, not moved, because fail_call() still needs it if sending fails.
    auto* pending = new PendingReply{handle, done};
    sd_bus_slot* slot = nullptr;
    // sd-bus takes microseconds: 10000 ms becomes 10000000. A time-out comes back to on_reply() as
    // an error reply.
    r = sd_bus_call_async(bus, &slot, m, on_reply, pending,
                          static_cast<std::uint64_t>(timeout.count()) * 1000U);
    sd_bus_message_unref(m);
    if (r < 0) {
      delete pending;
      fail_call(done, r);
      return;
    }
    sd_bus_slot_set_destroy_callback(slot, free_pending);
    // A floating slot belongs to the bus rather than to a variable here, so the call stays alive
    // after this job ends.
    sd_bus_slot_set_floating(slot, 1);
  });
  return handle;
}

void Bus::cancel(const CallPtr& call) {
  if (call) call->cancelled = true;
}

std::uint64_t Bus::listen(std::function<void(const ObjectChange&)> listener) {
  std::lock_guard lock(listeners_mutex_);
  // The first token is 1. The listener is held by a shared pointer so that publish() can keep it
  // alive while it runs, even if it is removed meanwhile.
  listeners_.emplace(++last_token_, std::make_shared<const std::function<void(const ObjectChange&)>>(std::move(listener)));
  return last_token_;
}

void Bus::unlisten(std::uint64_t token) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(token);
}

void Bus::when_known(std::function<void(Presence)> handler) {
  // Posting puts the check and the push on the thread that sets the presence, so no answer can
  // slip in between them.
  post([this, handler = std::move(handler)](sd_bus*) mutable {
    if (presence_.load() != Presence::Pending) handler(presence_.load());
    else presence_waiters_.push_back(std::move(handler));
  });
}

void Bus::watch(int fd, std::function<void()> readable) {
  watched_[fd] = std::make_shared<std::function<void()>>(std::move(readable));
}

void Bus::unwatch(int fd) { watched_.erase(fd); }

void Bus::set_presence(Presence presence) {
  presence_ = presence;
  // The list is emptied before the handlers run, so each waiter runs once. The presence is already
  // stored, so a when_known() made inside a handler answers at once.
  auto waiters = std::exchange(presence_waiters_, {});
  for (auto& waiter : waiters) waiter(presence);
}

void Bus::publish(const std::vector<ObjectChange>& changes) {
  if (changes.empty()) return;
  // The listeners are copied out and called without the lock, so they may listen or unlisten
  // themselves. One removed during delivery can still get the rest of this batch.
  std::vector<std::shared_ptr<const std::function<void(const ObjectChange&)>>> now;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [token, listener] : listeners_) now.push_back(listener);
  }
  for (const auto& change : changes) {
    for (const auto& listener : now) (*listener)(change);
  }
}

int Bus::on_signal(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  static_cast<Bus*>(userdata)->handle_signal(m);
  return 0;
}

void Bus::handle_signal(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  const std::string_view from = sender ? sender : "";
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged")) {
    if (from != "org.freedesktop.DBus") return;
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || std::string_view(name) != kBluezName) return;
    // On a direct handover both names are set: the old owner's objects are dropped first, then the
    // new owner's listing is asked for.
    if (!owner_.empty()) {
      owner_.clear();
      publish(cache_.clear());
    }
    if (*new_owner != '\0') {
      owner_ = new_owner;
      fetch_objects();
    }
    return;
  }
  // Everything else must come from org.bluez itself.
  if (owner_.empty() || from != owner_) return;
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded")) {
    const char* path = nullptr;
    Interfaces interfaces;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0 || read_interfaces(m, interfaces) < 0) return;
    publish(cache_.add(path, std::move(interfaces)));
  } else if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved")) {
    const char* path = nullptr;
    std::vector<std::string> interfaces;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0) return;
    if (sd_bus_message_enter_container(m, 'a', "s") < 0) return;
    // The read gives 0 at the end of the array and a negative value on an error; both end the
    // loop. The names point into the message, so they are copied.
    for (const char* name = nullptr; sd_bus_message_read_basic(m, 's', &name) > 0;) interfaces.emplace_back(name);
    publish(cache_.remove(path, interfaces));
  } else if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged")) {
    const char* interface = nullptr;
    Properties changed;
    std::vector<std::string> invalidated;
    if (sd_bus_message_read_basic(m, 's', &interface) < 0 || read_properties(m, changed, nullptr) < 0) return;
    if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
      for (const char* name = nullptr; sd_bus_message_read_basic(m, 's', &name) > 0;) invalidated.emplace_back(name);
    }
    const char* path = sd_bus_message_get_path(m);
    if (path == nullptr) return;
    publish(cache_.change(path, interface, std::move(changed), invalidated));
  }
}

void Bus::fetch_objects() {
  // Empty when the call is what starts the service. If the new owner's signal comes before the
  // reply, the two names differ and the listing requested by that signal is used instead.
  const std::string asked_owner = owner_;
  call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, kBusCallBound, [this, asked_owner](const Reply& reply) {
    // org.bluez changed hands since the call: this answer is the old owner's (or its failure),
    // and the new owner's own listing follows.
    if (owner_ != asked_owner) {
      if (owner_.empty() && presence_.load() == Presence::Pending) set_presence(Presence::Absent);
      return;
    }
    if (reply.error) {
      if (warn) warn("warning: BlueZ objects unavailable: " + bus_error(&*reply.error).text());
      if (presence_.load() == Presence::Pending) set_presence(Presence::Absent);
      return;
    }
    const char* sender = sd_bus_message_get_sender(reply.message);
    // The reply names its sender by unique name, which fills in the owner if it was still empty.
    if (sender != nullptr) owner_ = sender;
    std::vector<ObjectChange> changes;
    sd_bus_message* m = reply.message;
    if (sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}") >= 0) {
      while (sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}") > 0) {
        const char* path = nullptr;
        Interfaces interfaces;
        // A malformed entry ends the listing, but the objects read before it are in the cache
        // already and are still published.
        if (sd_bus_message_read_basic(m, 'o', &path) < 0 || read_interfaces(m, interfaces) < 0) break;
        auto added = cache_.add(path, std::move(interfaces));
        for (auto& change : added) change.listed = true;
        changes.insert(changes.end(), added.begin(), added.end());
        if (sd_bus_message_exit_container(m) < 0) break;
      }
    }
    // The order matters to listeners: first the owner, then its objects, and the presence last, so
    // a when_known() handler finds the cache filled.
    publish({ObjectChange{ObjectChange::Kind::Owner, "", kBluezName, {}}});
    publish(changes);
    if (presence_.load() == Presence::Pending) set_presence(Presence::Present);
  });
}

void Bus::start() {
  // Set before the first call(), so that post() runs the calls below at once instead of queuing
  // them.
  thread_id_ = std::this_thread::get_id();
  const char* const matches[] = {
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
      "type='signal',interface='org.freedesktop.DBus.ObjectManager',path='/'",
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path_namespace='/org/bluez'",
  };
  // The matches are requested before the owner is asked for, so a change of owner between the two
  // is not missed.
  for (const char* match : matches) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_match_async(bus_, &slot, match, on_signal, nullptr, this);
    if (r < 0 && warn) warn("warning: BlueZ signals unavailable: " + errno_error("add match", r).text());
    if (r >= 0) sd_bus_slot_set_floating(slot, 1);
  }
  auto ask_activatable = [this] {
    call("/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr, kBusCallBound,
         [this](const Reply& reply) {
           bool activatable = false;
           if (!reply.error && sd_bus_message_enter_container(reply.message, 'a', "s") >= 0) {
             for (const char* name = nullptr; sd_bus_message_read_basic(reply.message, 's', &name) > 0;) {
               if (std::string_view(name) == kBluezName) activatable = true;
             }
           }
           if (activatable) {
             // Nobody owns the name yet, but the bus can start the service: the method call sent
             // here makes it do so.
             fetch_objects();
             return;
           }
           if (warn) warn("warning: BlueZ unavailable: org.bluez is not on the system bus");
           set_presence(Presence::Absent);
         },
         "org.freedesktop.DBus");
  };
  call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kBluezName); }, kBusCallBound,
       [this, ask_activatable](const Reply& reply) {
         const char* owner = nullptr;
         // GetNameOwner answers with an error when the name has no owner, which leads to the
         // question whether it can be started.
         if (reply.error || sd_bus_message_read(reply.message, "s", &owner) < 0) {
           ask_activatable();
           return;
         }
         owner_ = owner;
         fetch_objects();
       },
       "org.freedesktop.DBus");
}

void Bus::run() {
  start();
  bool broken = false;
  while (!stopping_.load()) {
    drain_jobs();
    if (!broken) {
      int r = 0;
      // sd_bus_process() handles about one message a turn and returns 0 when nothing is left.
      // Draining between turns keeps posted jobs from waiting behind a long run of signals.
      do {
        r = sd_bus_process(bus_, nullptr);
        drain_jobs();
      } while (r > 0 && !stopping_.load());
      if (r < 0) {
        // The thread stays up after the connection is lost, for jobs and watched descriptors.
        // Clearing the cache tells the listeners, and whoever waits for the presence gets Absent.
        broken = true;
        if (warn) warn("warning: system bus connection lost: " + errno_error("process", r).text());
        owner_.clear();
        publish(cache_.clear());
        if (presence_.load() == Presence::Pending) set_presence(Presence::Absent);
      }
    }
    if (stopping_.load()) break;
    std::vector<pollfd> fds;
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    int timeout_ms = -1;
    if (!broken) {
      const int events = sd_bus_get_events(bus_);
      fds.push_back(pollfd{sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? POLLIN : events), 0});
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
        // sd-bus gives an absolute monotonic time in microseconds. The rest is rounded up, so 1500
        // µs waits 2 ms; rounding down would wake too early and poll again at once. The cap is
        // 60000 ms.
        timeout_ms = until <= now_us ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, 60000));
      }
    }
    // Index 1 when the connection is broken and 2 otherwise, as the bus descriptor is then left
    // out.
    const std::size_t first_watched = fds.size();
    std::vector<int> watched_fds;
    for (const auto& [fd, handler] : watched_) {
      fds.push_back(pollfd{fd, POLLIN, 0});
      watched_fds.push_back(fd);
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      if (warn) warn("warning: the BlueZ event thread stopped: " + errno_error("poll", -errno).text());
      break;
    }
    // One read resets the counter, however many wake() calls added to it.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t i = first_watched; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Looked up again because an earlier handler in this round may have unwatched this
      // descriptor.
      auto it = watched_.find(watched_fds[i - first_watched]);
      if (it == watched_.end()) continue;
      auto handler = it->second;  // the handler may unwatch itself
      (*handler)();
    }
  }
  // Jobs posted until now still run (a destructor may wait for its own); later ones are refused.
  {
    std::lock_guard lock(jobs_mutex_);
    ended_ = true;
  }
  drain_jobs();
  // Read after the last drain, since a job run there may drop the last reference.
  if (orphaned_) delete this;
}

}  // namespace palisor::ble_helper::ble::bluez
