/*
 * Drives a simulated Bluetooth platform from text lines that a peer sends over a Unix stream
 * socket, and reports activity back as lines. SimPeer::connect opens the socket and creates the
 * platform with its adapter pending; a reader thread takes the first line as the adapter's script,
 * then feeds all further input to apply_peer_input. That offers each line first to SimPhones,
 * which scripts pairing and GATT per phone, and then to apply_peer_line for radio, devices and
 * adverts. Raw notification values bypass both and go to SimPhones in runs. A refused line costs a
 * warning, while overlong input ends the reading.
 */
#include "platform/sim_peer.hpp"

#include "link/gatt.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <array>
#include <charconv>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace palisor::ble_helper::ble {
namespace {

// A peer line longer than this ends the connection: the peer is a test fixture, not a stream.
constexpr std::size_t kMaxPeerLine = 1 << 20;
// A raw notification value longer than this ends it too (a GATT value is at most 512 bytes).
constexpr std::size_t kMaxRawValue = 1 << 16;
// An adapter line is a few words; a peer that sends this much without one has none.
constexpr std::size_t kMaxAdapterLine = 4096;

// The next space-separated word of `rest`, which keeps what follows it (without the space).
std::string_view next_word(std::string_view& rest) {
  // Words are split at single spaces, so two spaces in a row give an empty word: "a  b" yields
  // "a", "", "b". Without a space the whole rest is the word and nothing remains.
  const std::size_t end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return word;
}

std::optional<std::uint64_t> parse_address(std::string_view text) {
  if (!text.starts_with("0x")) return std::nullopt;
  // from_chars does not accept a "0x" prefix in base 16, so it is required and cut off first.
  text.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Rejects a partial parse as well as a failed one: "0x12zz" stops at 'z', before the end, and a
  // value over 64 bits sets ec.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<RadioPower> parse_power(std::string_view text) {
  RadioPower value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string os_error(std::string_view what, int code) {
  return fmt::format("{}: {} (os error {})", what, std::strerror(code), code);
}

}  // namespace

std::expected<SimAdapterScript, std::string> parse_adapter_line(std::string_view line) {
  std::string_view rest = line;
  const std::string_view head = next_word(rest);
  const std::string_view kind = next_word(rest);
  // The power is required for every kind, even "absent": "adapter no_le 0" is a full line, while
  // "adapter absent" alone is malformed.
  const std::optional<RadioPower> power = parse_power(next_word(rest));
  if (head != "adapter" || !power || !rest.empty()) return std::unexpected(std::string("malformed adapter line"));
  SimAdapterScript script;
  script.radio_state = *power;
  if (kind == "absent") {
    script.present = false;
  } else if (kind == "no_le") {
    script.low_energy = false;
  } else if (kind != "present") {
    return std::unexpected(std::string("malformed adapter line"));
  }
  return script;
}

std::expected<void, std::string> apply_peer_line(SimPlatform& platform, std::string_view line) {
  std::string_view rest = line;
  const std::string_view head = next_word(rest);
  if (head == "radio") {
    const std::optional<RadioPower> power = parse_power(rest);
    if (!power) return std::unexpected(std::string("malformed radio line"));
    platform.set_radio_state(*power);
    return {};
  }
  if (head == "device") {
    const std::optional<std::uint64_t> address = parse_address(next_word(rest));
    const std::string_view id = next_word(rest);
    if (!address || id.empty()) return std::unexpected(std::string("malformed device line"));
    SimDevice device;
    device.device_id = std::string(id);
    // The name is everything left on the line, spaces included; with none given, the SimDevice
    // keeps its default name.
    if (!rest.empty()) device.name = std::string(rest);
    platform.add_device(*address, std::move(device));
    return {};
  }
  if (head == "advert") {
    const std::optional<std::uint64_t> address = parse_address(next_word(rest));
    const std::string_view uuids = next_word(rest);
    if (!address || uuids.empty()) return std::unexpected(std::string("malformed advert line"));
    SimAdvert advert;
    advert.address = *address;
    advert.local_name = std::string(rest);
    // Set even when the list stays empty, so "-" means an advert that has a UUID list with nothing
    // in it.
    advert.service_uuids.emplace();
    // Cuts the list at each comma: "a,b" gives "a" and then "b". An empty item between two commas
    // is kept as an empty string, but a trailing comma adds none.
    for (std::string_view list = uuids == "-" ? std::string_view{} : uuids; !list.empty();) {
      const std::size_t comma = list.find(',');
      advert.service_uuids->emplace_back(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    platform.advertise(advert);
    return {};
  }
  return std::unexpected(std::string("unknown line"));
}

namespace {

// The phone's characteristics by the names the lines use.
constexpr std::pair<std::string_view, std::string_view> kCharacteristicNames[] = {
    {"cmd_out", link::kCmdOutUuid},         {"state_in", link::kStateInUuid},       {"manifest_in", link::kManifestInUuid},
    {"checkout_in", link::kCheckoutInUuid}, {"transfer_in", link::kTransferInUuid}, {"data_out", link::kDataOutUuid}};

// Each byte's value as a hexadecimal digit, 0xff for the bytes that are none.
constexpr std::array<std::uint8_t, 256> kHexDigits = [] {
  std::array<std::uint8_t, 256> digits{};
  // Filled before the digits are entered, so every byte not set below keeps a high nibble that
  // parse_hex can detect.
  digits.fill(0xff);
  for (int i = 0; i < 10; ++i) digits['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    digits['a' + i] = static_cast<std::uint8_t>(10 + i);
    digits['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return digits;
}();

// Notification values are long (a data-plane frame is hundreds of bytes), so the decode is a
// table look-up per digit with one check for the whole value.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  // An odd number of digits is refused; empty text is valid and gives an empty value.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 2);
  std::uint8_t invalid = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t high = kHexDigits[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kHexDigits[static_cast<unsigned char>(text[2 * i + 1])];
    // Real digits are at most 0x0f, so their high nibble is zero. For "1g" the pair is 0x01 and
    // 0xff, which leaves 0xf0 in `invalid`, and no later digit can clear it.
    invalid |= static_cast<std::uint8_t>((high | low) & 0xf0);
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (invalid != 0) return std::nullopt;
  return bytes;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  // The whole text must be a number that fits T: "256" is refused for a std::uint8_t, and so is
  // "12x".
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Applies a line about one phone. An empty optional means the line's first word is not one of its
// own, and the caller then tries apply_peer_line; an engaged one holds success or the reason for
// the refusal.
std::optional<std::expected<void, std::string>> SimPhones::apply(std::string_view line) {
  std::string_view rest = line;
  const std::string_view head = next_word(rest);
  const std::string device_id(next_word(rest));
  using Refused = std::unexpected<std::string>;
  if (head == "pairing") {
    // pairing <device id> <kind|-> <status> [hang]
    const std::string_view kind = next_word(rest);
    const std::optional<PairingStatus> status = parse_number<PairingStatus>(next_word(rest));
    // "-" and an unreadable kind both leave this empty, so the check below looks at the word again
    // to tell them apart.
    const std::optional<PairingKinds> requested = kind == "-" ? std::optional<PairingKinds>() : parse_number<PairingKinds>(kind);
    if (!status || (kind != "-" && !requested) || (!rest.empty() && rest != "hang")) return Refused("malformed pairing line");
    const bool hangs = rest == "hang";
    const bool found = platform_.update_device(device_id, [&](SimDevice& device) {
      // A pairing line also makes the device unpaired, so that a later ceremony starts from that
      // state.
      device.paired = false;
      device.pairing.requested_kind = requested;
      device.pairing.status = *status;
      device.pairing.timing.hangs = hangs;
    });
    if (!found) return Refused("unknown device");
    return std::expected<void, std::string>{};
  }
  if (head == "gatt") return apply_gatt(device_id, rest);
  std::shared_ptr<SimGatt> gatt;
  std::shared_ptr<SimCharacteristic> characteristic;
  const std::string_view name = head == "notify" || head == "refuse" ? next_word(rest) : std::string_view{};
  if (head == "mtu" || head == "connection" || head == "notify" || head == "refuse") {
    // The lock covers only the look-up. The shared pointers keep the objects alive after it is
    // released, even if a later gatt line replaces the phone's characteristics.
    std::lock_guard lock(mutex_);
    auto phone = phones_.find(device_id);
    if (phone == phones_.end()) return Refused("unknown phone");
    gatt = phone->second.gatt;
    if (!name.empty()) {
      auto found = phone->second.characteristics.find(name);
      if (found == phone->second.characteristics.end()) return Refused("unknown characteristic");
      characteristic = found->second;
    }
  }
  if (head == "mtu") {
    const std::optional<std::uint16_t> pdu = parse_number<std::uint16_t>(rest);
    if (!pdu) return Refused("malformed mtu line");
    // Written inside the platform's update callback, as apply_gatt does it, rather than directly
    // through the pointer.
    platform_.update_device(device_id, [&](SimDevice&) { gatt->max_pdu = *pdu; });
    return std::expected<void, std::string>{};
  }
  if (head == "connection") {
    if (rest != "up" && rest != "down") return Refused("malformed connection line");
    gatt->connection->set_connected(rest == "up");
    return std::expected<void, std::string>{};
  }
  if (head == "notify") {
    const std::optional<std::vector<std::uint8_t>> bytes = parse_hex(rest);
    if (!bytes) return Refused("malformed notify line");
    characteristic->notify(*bytes);
    return std::expected<void, std::string>{};
  }
  if (head == "refuse") {
    // refuse <device id> <name> <status> <att code|->: how later writes are answered
    const std::optional<GattStatus> status = parse_number<GattStatus>(next_word(rest));
    // The ATT code is optional: "refuse <id> cmd_out 2 5" answers writes with status 2 and code 5,
    // and "-" in the last place gives the status alone.
    const std::optional<std::uint8_t> att = rest == "-" ? std::optional<std::uint8_t>() : parse_number<std::uint8_t>(rest);
    if (!status || (rest != "-" && !att)) return Refused("malformed refuse line");
    characteristic->set_answer(GattWriteResult{*status, att});
    return std::expected<void, std::string>{};
  }
  return std::nullopt;
}

std::expected<void, std::string> SimPhones::notify(std::string_view device_id, std::string_view name,
                                                   std::span<const std::uint8_t> value) {
  // A run of one. The array lives on this stack frame, which is enough because notify_all copies
  // the bytes before it returns.
  const std::span<const std::uint8_t> values[] = {value};
  return notify_all(device_id, name, values);
}

std::expected<void, std::string> SimPhones::notify_all(std::string_view device_id, std::string_view name,
                                                       std::span<const std::span<const std::uint8_t>> values) {
  std::shared_ptr<SimCharacteristic> characteristic;
  {
    std::lock_guard lock(mutex_);
    auto phone = phones_.find(device_id);
    if (phone == phones_.end()) return std::unexpected(std::string("unknown phone"));
    auto found = phone->second.characteristics.find(name);
    if (found == phone->second.characteristics.end()) return std::unexpected(std::string("unknown characteristic"));
    characteristic = found->second;
  }
  // Copied before any is delivered, so the receiver gets them in one go.
  std::vector<std::vector<std::uint8_t>> copies;
  copies.reserve(values.size());
  // The caller's spans may point into the reader's buffer, which is erased soon after this call,
  // so each value gets its own storage.
  for (const auto& value : values) copies.emplace_back(value.begin(), value.end());
  characteristic->notify_all(std::move(copies));
  return {};
}

// Builds a complete service with new characteristics, publishes them for the notify lines, and
// then attaches the phone's SimGatt to the platform's device.
std::expected<void, std::string> SimPhones::apply_gatt(const std::string& device_id, std::string_view rest) {
  // gatt <device id> <handle> <max pdu> [no_data_out]: the phone's service; a later one replaces it
  const std::optional<std::uint16_t> handle = parse_number<std::uint16_t>(next_word(rest));
  const std::optional<std::uint16_t> pdu = parse_number<std::uint16_t>(next_word(rest));
  if (!handle || !pdu || (!rest.empty() && rest != "no_data_out")) return std::unexpected(std::string("malformed gatt line"));
  auto service = std::make_shared<SimService>(*handle);
  Phone fresh;
  for (const auto& [name, uuid] : kCharacteristicNames) {
    if (name == "data_out" && rest == "no_data_out") continue;
    auto characteristic = std::make_shared<SimCharacteristic>();
    // The sink owns copies of the report function and of the line's beginning. Writing the bytes
    // 3f 0a to cmd_out of phone p reports "write p cmd_out 3f0a".
    characteristic->set_write_sink([report = report_, line = fmt::format("write {} {} ", device_id, name)](
                                       const std::vector<std::uint8_t>& value) {
      constexpr char kDigits[] = "0123456789abcdef";
      std::string text;
      text.reserve(line.size() + 2 * value.size());
      text = line;
      for (std::uint8_t byte : value) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xf]);
      }
      report(text);
    });
    service->add(std::string(uuid), characteristic);
    // The service and the phone's map share the same characteristic, so a notify line found by
    // name reaches the object that the service offers.
    fresh.characteristics.emplace(std::string(name), std::move(characteristic));
  }
  std::shared_ptr<SimGatt> gatt;
  {
    std::lock_guard lock(mutex_);
    // A phone already known keeps its SimGatt, and with it its connection object; only the
    // characteristics are exchanged.
    auto [phone, added] = phones_.try_emplace(device_id);
    if (added) phone->second.gatt = std::make_shared<SimGatt>();
    gatt = phone->second.gatt;
    phone->second.characteristics = std::move(fresh.characteristics);  // notifications go to the new service
  }
  bool changed = false;
  const bool found = platform_.update_device(device_id, [&](SimDevice& device) {
    // Read before the assignment below: a device that had no GATT yet is getting its first
    // service, which is not reported as a change.
    changed = device.gatt != nullptr;
    device.gatt = gatt;
    gatt->max_pdu = *pdu;
    gatt->answers.push_back(SimGatt::Answer{std::nullopt, 0, {service}});
  });
  if (!found) return std::unexpected(std::string("unknown device"));
  // Announced after the update callback has returned, when the new answer is already in place.
  if (changed) gatt->connection->change_services();
  return {};
}

std::expected<std::unique_ptr<SimPeer>, std::string> SimPeer::connect(const std::string& path, clock::Clock& clock,
                                                                       WarningSink warn) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path stays free for the terminating zero, which the value-initialised struct
  // supplies. With Linux's 108 bytes, a path of 107 fits and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return std::unexpected(std::string("socket path too long or empty"));
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error("create socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved first, because close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    return std::unexpected(os_error("connect", code));
  }
  // The adapter is scripted by the peer's first line, which the reader takes; until then the
  // engine's adapter lookup waits (bounded by the engine's own wait).
  SimAdapterScript pending;
  pending.pending = true;
  auto platform = std::make_unique<SimPlatform>(clock, std::move(pending));
  // The SimPeer owns the descriptor from here on, and its destructor closes it.
  return std::unique_ptr<SimPeer>(new SimPeer(fd, std::move(platform), std::move(warn)));
}

SimPeer::SimPeer(int fd, std::unique_ptr<SimPlatform> platform, WarningSink warn)
    : fd_(fd), platform_(std::move(platform)), warn_(std::move(warn)), phones_(*platform_, [this](const std::string& line) { send_line(line); }) {
  // Set before the reader starts, so activity caused by the peer's very first lines is reported
  // too. The thread comes last because it uses the members initialised above.
  platform_->set_activity_sink([this](const std::string& line) { send_line(line); });
  reader_ = std::thread([this] { read_lines(); });
}

SimPeer::~SimPeer() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown wakes a reader blocked in recv(), without which this join could wait forever. The
  // descriptor is closed only at the end, so its number cannot be reused while the reader or the
  // sink may still use it.
  if (reader_.joinable()) reader_.join();
  platform_->set_activity_sink(nullptr);
  ::close(fd_);
}

void SimPeer::send_line(const std::string& line) {
  // The line and its LF in one call, without copying the line.
  char lf = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&lf, 1}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  // Held over the whole loop, so lines sent from different threads do not mix even when the kernel
  // takes a line in several parts.
  std::lock_guard lock(write_mutex_);
  while (message.msg_iovlen > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer has gone; the reader reports it
    // Skips the parts sent in full and then advances into the one cut short. With a line of 10
    // bytes, n = 4 leaves 6 bytes and the LF; n = 10 leaves only the LF.
    for (; message.msg_iovlen > 0 && static_cast<std::size_t>(n) >= message.msg_iov->iov_len; --message.msg_iovlen) {
      n -= static_cast<ssize_t>(message.msg_iov->iov_len);
      ++message.msg_iov;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + n;
      message.msg_iov->iov_len -= static_cast<std::size_t>(n);
    }
  }
}

// Applies every complete line in `input` and answers how many bytes were used, which the caller
// must drop before it appends more. An unfinished tail is left for the next call; a fatal text
// tells the caller to stop.
PeerInputStep apply_peer_input(std::string_view input, SimPhones& phones, SimPlatform& platform, const WarningSink& warn) {
  auto refused = [&warn](const std::string& why) {
    if (warn) warn("warning: simulated radio peer line refused: " + why);
  };
  // Consecutive raw values for one characteristic are handed over together: one look-up, and the
  // helper's queue receives the run at once (one wake-up of the session loop, not one per value).
  struct RawRun {
    std::string_view device_id, name;
    // Views into `input`, so the run has to be delivered before this function returns.
    std::vector<std::span<const std::uint8_t>> values;
  } run;
  auto deliver_run = [&] {
    if (run.values.empty()) return;
    if (auto applied = phones.notify_all(run.device_id, run.name, run.values); !applied) {
      // One warning for each value, as if they had been delivered singly.
      for (std::size_t i = 0; i < run.values.size(); ++i) refused(applied.error());
    }
    run.values.clear();
  };
  std::size_t start = 0;
  // The search resumes at `start`, which lies behind a raw value, so LF bytes inside the value are
  // not taken for line ends.
  for (std::size_t lf = input.find('\n'); lf != std::string_view::npos; lf = input.find('\n', start)) {
    const std::string_view line = input.substr(start, lf - start);
    if (line.starts_with("notify_raw ")) {
      // notify_raw <device id> <characteristic> <length>, then the value's bytes as they are
      std::string_view rest = line.substr(11);
      const std::string_view device_id = next_word(rest);
      const std::string_view name = next_word(rest);
      const std::optional<std::size_t> length = parse_number<std::size_t>(rest);
      if (device_id.empty() || name.empty() || !length) {
        deliver_run();
        refused("malformed notify_raw line");
        start = lf + 1;
        continue;
      }
      if (*length > kMaxRawValue) {
        deliver_run();
        return {start, "warning: simulated radio peer sent an overlong value; disconnected"};
      }
      // `start` still points at the header, so the header is read again once more bytes are there.
      // For "notify_raw d state_in 3" the LF is at 23: with 26 bytes of input only 2 of the 3 have
      // come and the loop ends; with 27, `start` becomes 27.
      if (input.size() - (lf + 1) < *length) break;  // the value is still on its way
      if (device_id != run.device_id || name != run.name) {
        deliver_run();
        run.device_id = device_id;
        run.name = name;
      }
      run.values.emplace_back(reinterpret_cast<const std::uint8_t*>(input.data() + lf + 1), *length);
      start = lf + 1 + *length;
      continue;
    }
    // Earlier values go out before any other line takes effect, which keeps the peer's order, for
    // example between a notification and a "connection down".
    deliver_run();
    start = lf + 1;
    std::optional<std::expected<void, std::string>> phone = phones.apply(line);
    auto applied = phone ? std::move(*phone) : apply_peer_line(platform, line);
    if (!applied) refused(applied.error());
  }
  // Also reached when an incomplete value ended the loop; the values collected before it are not
  // held back.
  deliver_run();
  // Measures only the unfinished tail. A raw value still arriving stays well below this limit, as
  // its length is capped at 65536 bytes.
  if (input.size() - start > kMaxPeerLine) return {start, "warning: simulated radio peer sent an overlong line; disconnected"};
  return {start, std::nullopt};
}

// Reads until the first LF and scripts the adapter from that line; answers the reason when there
// is none or it is malformed.
std::optional<std::string> SimPeer::read_adapter_line(std::string& buffer) {
  std::vector<char> chunk(512);
  std::size_t lf = std::string::npos;
  while ((lf = buffer.find('\n')) == std::string::npos) {
    // Checked before each read of up to 512 bytes, so the buffer can reach 4608 bytes before the
    // peer is given up.
    if (buffer.size() > kMaxAdapterLine) return std::string("peer sent no adapter line");
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("read adapter line", errno);
    if (n == 0) return std::string("peer sent no adapter line");
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
  }
  auto script = parse_adapter_line(std::string_view(buffer).substr(0, lf));
  if (!script) return script.error();
  // Whatever followed the line in the same read stays in the buffer for read_lines().
  buffer.erase(0, lf + 1);
  platform_->set_adapter_script(std::move(*script));
  return std::nullopt;
}

void SimPeer::read_lines() {
  std::string buffer;
  if (std::optional<std::string> failed = read_adapter_line(buffer)) {
    // No adapter: the engine's lookup ends without one, and the peer is not heard again.
    if (warn_) warn_("warning: simulated Bluetooth radio unavailable: " + *failed);
    // Replaces the pending script, so that a lookup waiting for the adapter gets its answer.
    SimAdapterScript absent;
    absent.present = false;
    platform_->set_adapter_script(std::move(absent));
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  // Whole chunks of many lines at a time: the lines are applied in place and dropped together.
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    // Applied before the first recv(), because the buffer may already hold lines that came with
    // the adapter line.
    const PeerInputStep step = apply_peer_input(buffer, phones_, *platform_, warn_);
    buffer.erase(0, step.used);
    if (step.fatal) {
      if (warn_) warn_(*step.fatal);
      return;
    }
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && warn_) warn_("warning: simulated radio peer failed: " + os_error("read", errno));
    // An orderly close by the peer ends the reading without a warning; only an error is reported.
    if (n <= 0) return;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace palisor::ble_helper::ble
