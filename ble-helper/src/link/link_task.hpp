// The pairing link task: takes one phone from its device id to a running session (the pairing
// ceremony first for a new candidate), reports its progress as session events, and after a lost
// link connects again after a back-off of 2, 4, 8, 16 then 30 s, reset once a link was ready.
// The link factory the program's engine starts it through.
#pragma once

#include "engine/ble_engine.hpp"
#include "link/link_state.hpp"
#include "link/pairing.hpp"

#include <asio/awaitable.hpp>

#include <chrono>

namespace palisor::ble_helper::link {

inline constexpr clock::Duration kFirstBackoff = std::chrono::seconds(2);
inline constexpr clock::Duration kLongestBackoff = std::chrono::seconds(30);

// With `pair_first`, the ceremony (its device closed before the link looks the device up again),
// then the link.
asio::awaitable<std::expected<std::unique_ptr<GattLink>, PairError>> establish_link(const LinkEnv& env, std::string device_id,
                                                                                   bool pair_first);

asio::awaitable<void> run_link_task(LinkEnv env, engine::LinkTaskStart start);

class PairingLinks final : public engine::LinkTaskFactory {
 public:
  explicit PairingLinks(LinkEnv env) : env_(std::move(env)) {}
  rt::TaskHandle<void> start(const asio::any_io_executor& executor, engine::LinkTaskStart start) override;

 private:
  LinkEnv env_;
};

}  // namespace palisor::ble_helper::link
