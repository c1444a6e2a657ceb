// The companion's phone as the fake BlueZ shows it to the built helper: its device script (the
// companion's service with its six characteristics), its object paths, and the helper reading and
// pairing through it. Test thread only.
#pragma once

#include "fake_bluez.hpp"
#include "helper_child.hpp"
#include "helper_with_phone.hpp"
#include "sim_phone_data_plane.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace palisor::testing {

namespace bluez_phone {

inline const std::string kAddress = "5A:7B:1C:2D:3E:4F";
inline const std::string kPath = "/org/bluez/hci0/dev_5A_7B_1C_2D_3E_4F";
// The device id the helper reports: the adapter's address, the phone's address and its type.
inline const std::string kDeviceId = "bluez/00:1A:7D:DA:71:13/5A:7B:1C:2D:3E:4F/random";
inline const std::string kService = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4b";
inline const std::string kCmdOut = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4e";
inline const std::string kStateIn = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4c";
inline const std::string kManifestIn = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4d";
inline const std::string kCheckoutIn = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a50";
inline const std::string kTransferIn = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a51";
inline const std::string kDataOut = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a52";

// The companion's service. The phone declares cmd_out encrypt-read, which a remote
// characteristic's Flags never show (the fake drops it as bluetoothd does).
inline fake_bluez::ServiceScript service(std::uint16_t handle = 0x0028, bool data_out = true) {
  fake_bluez::ServiceScript s;
  s.uuid = kService;
  s.handle = handle;
  s.characteristics = {{kCmdOut, {"read", "notify", "encrypt-read"}, std::nullopt},
                       {kStateIn, {"write"}, std::nullopt},
                       {kManifestIn, {"write"}, std::nullopt},
                       {kCheckoutIn, {"write"}, std::nullopt},
                       {kTransferIn, {"write"}, std::nullopt}};
  if (data_out) s.characteristics.push_back({kDataOut, {"notify"}, std::nullopt});
  return s;
}

inline fake_bluez::DeviceScript device() {
  fake_bluez::DeviceScript d;
  d.address = kAddress;
  d.name = "Palisor";
  d.uuids = {kService};
  d.services = {service()};
  return d;
}

inline std::string status(const std::string& state, bool capable = false) {
  const bool connected = state == "connected" || state == "ready";
  return std::string(R"({"type":"status","connected":)") + (connected ? "true" : "false") + R"(,"device_id":")" +
         kDeviceId + R"(","helper_state":")" + state + R"(","checkout_capable":)" + (capable ? "true" : "false") +
         R"(,"transfer_capable":)" + (capable ? "true" : "false") + R"(,"data_plane":")" + (capable ? "gatt" : "pending") +
         R"("})";
}

inline const std::string kCandidate =
    R"({"type":"candidate","device_id":")" + kDeviceId + R"(","name":"Palisor"})";

}  // namespace bluez_phone

// A fake BlueZ and the built helper on its bus.
struct BluezWorld {
  std::unique_ptr<fake_bluez::FakeBluez> fake;
  std::unique_ptr<HelperChild> helper;

  explicit BluezWorld(fake_bluez::FakeBluez::Options options = {}) {
    auto started = fake_bluez::FakeBluez::start(options);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    fake = std::move(*started);
    helper = std::make_unique<HelperChild>(std::vector<std::string>{fake->env()});
  }
  // The helper's lines up to the one that contains `marker`, that one last; a helper that goes
  // quiet for `guard` (a guard against a hung helper, not a timing check) fails the test.
  std::vector<std::string> read_to(const std::string& marker, std::chrono::milliseconds guard = std::chrono::seconds(90)) {
    std::vector<std::string> lines;
    for (std::optional<std::string> line = helper->next_line_within(guard); line; line = helper->next_line_within(guard)) {
      lines.push_back(*line);
      if (line->find(marker) != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no line with " << marker << " after " << lines.size() << " lines"
                  << (lines.empty() ? std::string() : ", the last " + lines.back());
    return lines;
  }
  // start_pairing, then the phone comes into range; the helper's lines up to `marker`.
  std::vector<std::string> pair(fake_bluez::DeviceScript phone, const std::string& marker) {
    helper->write_line(R"({"type":"start_pairing"})");
    std::vector<std::string> lines = read_to(R"("helper_state":"scanning")");
    phone_arrives(std::move(phone));
    std::vector<std::string> more = read_to(marker);
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  }
  // The device is added once the helper discovers (its watcher listens only from then on).
  void phone_arrives(fake_bluez::DeviceScript phone) {
    for (int i = 0; i < 2000 && !fake->discovering(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fake->add_device(std::move(phone));
  }
};

// Streams the transfer as the phone does through BlueZ: PLDP frames notified on data_out a window
// ahead of the helper's acknowledgements on transfer_in (read back from the fake's writes),
// resumed at a nack, then the settle once the whole transfer is acknowledged.
inline PhoneTransferResult stream_over_bluez(fake_bluez::FakeBluez& fake, const PhoneTransfer& transfer) {
  using namespace bluez_phone;
  PhoneTransferResult result;
  const std::uint64_t total = transfer.bytes.size();
  const std::uint64_t window = static_cast<std::uint64_t>(transfer.window_frames) * transfer.frame_payload;
  const std::string id = transfer_id_text(transfer.id);
  auto frame = [&](std::uint64_t at) {
    const std::uint64_t n = std::min<std::uint64_t>(transfer.frame_payload, total - at);
    return pldp_frame(transfer.stream_kind, at + n == total ? 1 : 0, transfer.id, at, total,
                      std::span<const std::uint8_t>(transfer.bytes).subspan(at, n));
  };
  std::uint64_t next = 0;
  std::uint64_t acked = 0;
  bool settle_sent = false;
  for (;;) {
    if (!fake.write_waiting(kTransferIn) && !settle_sent) {
      std::vector<fake_bluez::Bytes> burst;
      for (; next < total && next - acked < window; next = std::min<std::uint64_t>(next + transfer.frame_payload, total)) {
        burst.push_back(frame(next));
      }
      result.frames_sent += burst.size();
      if (!burst.empty()) fake.notify_all(kAddress, kDataOut, burst);
    }
    const std::optional<fake_bluez::Write> written = fake.next_write_to(kTransferIn);
    if (!written) {
      result.failure = "the helper wrote no reply";
      return result;
    }
    const std::optional<PhoneDataControl> reply = parse_data_control(written->value);
    if (!reply || reply->transfer_id != id) {
      result.failure = "unreadable reply: " + std::string(written->value.begin(), written->value.end());
      return result;
    }
    result.replies.push_back(*reply);
    if (reply->kind == "data_settled") {
      result.end = PhoneTransferResult::End::Settled;
      return result;
    }
    if (reply->kind == "data_nack") {
      next = acked = reply->offset;
      continue;
    }
    acked = std::max(acked, reply->offset);
    if (acked == total && !settle_sent) {
      fake.notify(kAddress, kDataOut, pldp_frame(transfer.stream_kind, 3, transfer.id, total, total, {}));
      settle_sent = true;
    }
  }
}

}  // namespace palisor::testing
