// The desktop program's commands on the helper's standard input: sixteen kinds tagged by "type",
// and the strict reader of one line. parse_helper_command keeps no state; any thread.
#pragma once

#include "wire/json_value.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace palisor::ble_helper::wire {

struct OpenSession {
  std::string payload_b64;
  friend bool operator==(const OpenSession&, const OpenSession&) = default;
};
struct UpdateState {
  std::string payload_b64;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};
struct UpdateStateQueued {
  std::string payload_b64;
  friend bool operator==(const UpdateStateQueued&, const UpdateStateQueued&) = default;
};
struct CloseSession {
  friend bool operator==(const CloseSession&, const CloseSession&) = default;
};
struct SendCheckout {
  std::string payload_b64;
  friend bool operator==(const SendCheckout&, const SendCheckout&) = default;
};
struct RevokeCheckout {
  std::string payload_b64;
  friend bool operator==(const RevokeCheckout&, const RevokeCheckout&) = default;
};
struct CheckoutDeleteAck {
  std::string payload_b64;
  friend bool operator==(const CheckoutDeleteAck&, const CheckoutDeleteAck&) = default;
};
struct PairMsg {
  JsonValue payload;
  friend bool operator==(const PairMsg&, const PairMsg&) = default;
};
struct SendBundle {
  std::string payload_b64;
  friend bool operator==(const SendBundle&, const SendBundle&) = default;
};
struct L2capMode {
  std::string mode;
  std::optional<std::string> token;
  std::optional<std::string> member_id;
  friend bool operator==(const L2capMode&, const L2capMode&) = default;
};
struct SetPin {
  std::optional<std::string> device_id;
  std::optional<std::string> name;
  friend bool operator==(const SetPin&, const SetPin&) = default;
};
struct StartPairing {
  friend bool operator==(const StartPairing&, const StartPairing&) = default;
};
struct CancelPairing {
  friend bool operator==(const CancelPairing&, const CancelPairing&) = default;
};
struct ListPaired {
  friend bool operator==(const ListPaired&, const ListPaired&) = default;
};
struct Forget {
  std::string device_id;
  friend bool operator==(const Forget&, const Forget&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

// In the order of the tags "open_session" … "shutdown".
using HelperCommand =
    std::variant<OpenSession, UpdateState, UpdateStateQueued, CloseSession, SendCheckout, RevokeCheckout,
                 CheckoutDeleteAck, PairMsg, SendBundle, L2capMode, SetPin, StartPairing, CancelPairing,
                 ListPaired, Forget, Shutdown>;

// One trimmed UTF-8 line as a command, or the text saying why it is not one (the line itself is
// never part of the text).
std::expected<HelperCommand, std::string> parse_helper_command(std::string_view line);

}  // namespace palisor::ble_helper::wire
