#include "sim_phone_bridge.hpp"

#include "link/gatt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>

namespace palisor::testing {
namespace {

using fake_bluez::BluezError;
using fake_bluez::Bytes;
using fake_bluez::CharacteristicScript;

struct NamedCharacteristic {
  std::string_view name;
  std::string_view uuid;
  std::vector<std::string> flags;
};
// The companion's characteristics in the order of its table, by the names the helper writes.
// cmd_out requires encryption to read, as the phone declares it.
const std::array<NamedCharacteristic, 6> kCharacteristics{{
    {"cmd_out", ble_helper::link::kCmdOutUuid, {"read", "notify", "encrypt-read"}},
    {"state_in", ble_helper::link::kStateInUuid, {"write"}},
    {"manifest_in", ble_helper::link::kManifestInUuid, {"write"}},
    {"checkout_in", ble_helper::link::kCheckoutInUuid, {"write"}},
    {"transfer_in", ble_helper::link::kTransferInUuid, {"write"}},
    {"data_out", ble_helper::link::kDataOutUuid, {"notify"}},
}};

std::optional<std::string> uuid_of(std::string_view name) {
  for (const auto& c : kCharacteristics) {
    if (c.name == name) return std::string(c.uuid);
  }
  return std::nullopt;
}

std::optional<std::string_view> name_of(std::string_view uuid) {
  for (const auto& c : kCharacteristics) {
    if (c.uuid == uuid) return c.name;
  }
  return std::nullopt;
}

std::string_view next_word(std::string_view& rest) {
  const std::size_t space = rest.find(' ');
  const std::string_view word = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return word;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<Bytes> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char* digits = text.data() + 2 * i;
    const auto [end, error] = std::from_chars(digits, digits + 2, bytes[i], 16);
    if (error != std::errc() || end != digits + 2) return std::nullopt;
  }
  return bytes;
}

fake_bluez::ServiceScript companion_service(std::uint16_t handle, bool data_out) {
  fake_bluez::ServiceScript service;
  service.uuid = std::string(ble_helper::link::kServiceUuid);
  service.handle = handle;
  for (const auto& c : kCharacteristics) {
    if (c.name == "data_out" && !data_out) continue;
    service.characteristics.push_back(CharacteristicScript{std::string(c.uuid), c.flags, std::nullopt});
  }
  return service;
}

}  // namespace

std::optional<BluezError> pairing_error(int status) {
  using fake_bluez::bluez_error;
  switch (status) {
    case 0:
    case 3:
      return std::nullopt;
    case 4:
      return bluez_error("ConnectionAttemptFailed", "Page Timeout");
    case 7:
      return bluez_error("AuthenticationTimeout", "Authentication Timeout");
    case 9:
    case 19:  // the phone refuses the bond: BlueZ reports the failed authentication
      return bluez_error("AuthenticationFailed", "Authentication Failed");
    case 14:
      return bluez_error("AuthenticationCanceled", "Authentication Canceled");
    case 15:
      return bluez_error("InProgress", "In Progress");
    case 17:
      return bluez_error("AuthenticationRejected", "Authentication Rejected");
    default:
      return bluez_error("Failed", "Pairing failed");
  }
}

BluezError write_error(int status, std::optional<int> att) {
  using fake_bluez::bluez_error;
  if (status == 2 && att) return fake_bluez::att_error(static_cast<std::uint8_t>(*att));
  if (status == 1) return bluez_error("NotConnected", "Not Connected");
  if (status == 3) return bluez_error("NotAuthorized", "Not Authorized");
  return bluez_error("Failed", "Operation failed");
}

std::optional<std::string> bluez_address(std::string_view text) {
  if (!text.starts_with("0x") || text.size() < 3 || text.size() > 14) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (value >> 40) & 0xff, (value >> 32) & 0xff,
                     (value >> 24) & 0xff, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

BluezPhoneBridge::BluezPhoneBridge(fake_bluez::FakeBluez& fake, const std::string& phone_env) : fake_(fake) {
  const std::string path = phone_env.substr(phone_env.find('=') + 1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path) - 1));
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    problem(std::string("cannot connect to the phone: ") + std::strerror(errno));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  fake_.set_observer(fake_bluez::FakeBluez::Observer{
      [this](const fake_bluez::Write& write) {
        const auto name = name_of(write.characteristic);
        std::string id;
        {
          std::lock_guard lock(mutex_);
          auto found = ids_.find(write.device);
          if (found != ids_.end()) id = found->second;
        }
        if (id.empty() || !name) return problem("a write the phone has no name for");
        send(fmt::format("write {} {} {:02x}", id, *name, fmt::join(write.value, "")));
      },
      [this](bool on) { send(on ? "scan on" : "scan off"); }});
  reader_ = std::thread([this] { read_lines(); });
  writer_ = std::thread([this] { write_lines(); });
}

BluezPhoneBridge::~BluezPhoneBridge() {
  if (fd_ < 0) return;
  fake_.set_observer({});
  ::shutdown(fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  outgoing_ready_.notify_all();
  reader_.join();
  writer_.join();
  ::close(fd_);
}

void BluezPhoneBridge::advertise_uuids(std::vector<std::string> uuids) {
  std::lock_guard lock(mutex_);
  extra_uuids_ = std::move(uuids);
}

std::vector<std::string> BluezPhoneBridge::problems() {
  std::lock_guard lock(mutex_);
  return problems_;
}

void BluezPhoneBridge::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

void BluezPhoneBridge::send(std::string line) {
  {
    std::lock_guard lock(mutex_);
    outgoing_.push_back(std::move(line) + "\n");
  }
  outgoing_ready_.notify_one();
}

void BluezPhoneBridge::write_lines() {
  std::unique_lock lock(mutex_);
  for (;;) {
    outgoing_ready_.wait(lock, [&] { return closing_ || !outgoing_.empty(); });
    if (closing_) return;
    std::string bytes;
    while (!outgoing_.empty()) {
      bytes += outgoing_.front();
      outgoing_.pop_front();
    }
    lock.unlock();
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the phone went away
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    lock.lock();
  }
}

void BluezPhoneBridge::read_lines() {
  std::string buffer;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    buffer.erase(0, play(buffer));
    flush_notifications();
  }
  flush_notifications();
}

std::size_t BluezPhoneBridge::play(std::string_view input) {
  std::size_t used = 0;
  for (;;) {
    const std::string_view rest = input.substr(used);
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return used;
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("notify_raw ")) {
      std::string_view words = line.substr(11);
      const std::string_view device = next_word(words);
      const std::string_view characteristic = next_word(words);
      const auto length = number<std::size_t>(words);
      if (!length || *length > 65536) {
        problem("malformed notify_raw line");
        return input.size();  // the connection's bytes can no longer be read as lines
      }
      if (rest.size() < end + 1 + *length) return used;  // the value is still arriving
      if (pending_device_ != device || pending_characteristic_ != characteristic) flush_notifications();
      pending_device_ = std::string(device);
      pending_characteristic_ = std::string(characteristic);
      const auto* value = reinterpret_cast<const std::uint8_t*>(rest.data() + end + 1);
      pending_values_.emplace_back(value, value + *length);
      used += end + 1 + *length;
      continue;
    }
    if (line.starts_with("notify ")) {
      std::string_view words = line.substr(7);
      const std::string_view device = next_word(words);
      const std::string_view characteristic = next_word(words);
      const auto value = unhex(words);
      if (!value) {
        problem("malformed notify line");
      } else {
        if (pending_device_ != device || pending_characteristic_ != characteristic) flush_notifications();
        pending_device_ = std::string(device);
        pending_characteristic_ = std::string(characteristic);
        pending_values_.push_back(*value);
      }
      used += end + 1;
      continue;
    }
    flush_notifications();
    play_line(line);
    used += end + 1;
  }
}

void BluezPhoneBridge::flush_notifications() {
  if (pending_values_.empty()) return;
  auto address = addresses_.find(pending_device_);
  const auto uuid = uuid_of(pending_characteristic_);
  if (address == addresses_.end() || !uuid) {
    problem("notification for an unknown device or characteristic");
  } else if (fake_.notify_all(address->second, *uuid, pending_values_) == fake_bluez::Delivery::Nobody) {
    problem("a notification on " + pending_characteristic_ + " that the client did not subscribe to");
  }
  pending_values_.clear();
}

void BluezPhoneBridge::play_line(std::string_view line) {
  std::string_view rest = line;
  const std::string_view head = next_word(rest);
  if (head == "adapter" || head == "radio") {
    if (head == "adapter") {
      const std::string_view kind = next_word(rest);
      if (kind != "present" && kind != "absent") return problem("adapter line the fake cannot play");
      fake_.set_adapter_present(kind == "present");
    }
    const auto power = number<int>(rest);
    if (!power) return problem("malformed power");
    fake_.set_powered(*power == 0);
    if (*power == 2) fake_.set_power_state("off-blocked");
    return;
  }
  if (head == "advert") {
    const auto address = bluez_address(next_word(rest));
    const std::string_view uuids = next_word(rest);
    if (!address) return problem("malformed advert line");
    fake_bluez::FakeBluez::Advertisement advert;
    advert.name = std::string(rest);
    std::vector<std::string> listed;
    for (std::string_view list = uuids == "-" ? std::string_view() : uuids; !list.empty();) {
      const std::size_t comma = list.find(',');
      listed.emplace_back(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    {
      std::lock_guard lock(mutex_);
      listed.insert(listed.end(), extra_uuids_.begin(), extra_uuids_.end());
    }
    advert.uuids = std::move(listed);
    advert.rssi = -55;
    for (auto& [id, device] : devices_) {
      if (device.script.address == *address && !device.added) {
        device.added = true;
        fake_.add_device(device.script);
      }
    }
    return fake_.advertise(*address, advert);
  }
  const std::string_view first = next_word(rest);
  if (head == "device") {
    const auto address = bluez_address(first);
    const std::string_view id = next_word(rest);
    if (!address || id.empty()) return problem("malformed device line");
    fake_bluez::DeviceScript device;
    device.address = *address;
    if (!rest.empty()) device.name = std::string(rest);
    device.paired = true;
    addresses_[std::string(id)] = *address;
    {
      std::lock_guard lock(mutex_);
      ids_[*address] = std::string(id);
    }
    devices_[std::string(id)] = Device{std::move(device), false};
    return;
  }
  auto known = devices_.find(first);
  if (known == devices_.end()) return problem("a line about an unknown device");
  fake_bluez::DeviceScript& device = known->second.script;
  // The device reaches the fake with the lines that set it up (pairing, gatt) or before any
  // later line about it, so a client never sees a half-made device.
  auto added = [&] {
    if (!known->second.added) {
      known->second.added = true;
      fake_.add_device(device);
      return false;
    }
    return true;
  };
  if (head == "pairing") {
    const std::string_view kind = next_word(rest);
    const auto status = number<int>(next_word(rest));
    if (!status || (kind != "-" && kind != "1" && kind != "8") || (!rest.empty() && rest != "hang")) {
      return problem("pairing line the fake cannot play");
    }
    device.paired = *status == 3;
    device.pairing.ask = kind == "-"   ? fake_bluez::PairingAsk::Nothing
                         : kind == "1" ? fake_bluez::PairingAsk::Authorization
                                       : fake_bluez::PairingAsk::Confirmation;
    device.pairing.failure = pairing_error(*status);
    device.pairing.hangs = rest == "hang";
    if (known->second.added) fake_.add_device(device);
    return;
  }
  if (head == "gatt") {
    const auto handle = number<std::uint16_t>(next_word(rest));
    const auto mtu = number<std::uint16_t>(next_word(rest));
    if (!handle || !mtu || (!rest.empty() && rest != "no_data_out")) return problem("malformed gatt line");
    device.services = {companion_service(*handle, rest.empty())};
    device.mtu = *mtu;
    if (!added()) return;
    fake_.set_mtu(device.address, *mtu);
    return fake_.set_services(device.address, device.services);
  }
  added();
  if (head == "mtu") {
    const auto mtu = number<std::uint16_t>(rest);
    if (!mtu) return problem("malformed mtu line");
    device.mtu = *mtu;
    return fake_.set_mtu(device.address, *mtu);
  }
  if (head == "connection") {
    if (rest == "down") return fake_.disconnect(device.address);
    if (rest != "up") problem("malformed connection line");
    return;  // a BlueZ client connects again itself
  }
  if (head == "refuse") {
    const auto uuid = uuid_of(next_word(rest));
    const auto status = number<int>(next_word(rest));
    const std::optional<int> att = rest == "-" ? std::nullopt : number<int>(rest);
    if (!uuid || !status || (rest != "-" && !att)) return problem("malformed refuse line");
    return fake_.refuse_writes(device.address, *uuid, write_error(*status, att));
  }
  problem("a line the fake cannot play: " + std::string(head));
}

}  // namespace palisor::testing
