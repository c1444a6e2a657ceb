// One call of each command of the program that waits on the keyring, with arguments that take it
// as far as its wait, for the tests that meet that wait at the program's end.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace palisor::testing {

struct KeyringCall {
  std::string_view command;
  nlohmann::json args;
};

inline std::vector<KeyringCall> keyring_calls() {
  return {
      {"companion_list_paired", nlohmann::json::object()},
      {"companion_forget", {{"deviceId", "phone-1"}}},
      {"companion_read_landed_bundle", {{"token", "tok-bundle-01"}}},
      {"companion_read_landed_clip", {{"token", "tok-bundle-01"}, {"memberId", "clips/0.aac"}}},
  };
}

}  // namespace palisor::testing
