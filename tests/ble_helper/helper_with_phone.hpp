// What the tests of the built helper against the simulated phone share: reading the helper's
// events up to a marker, and pairing it with the phone up to a marker. Test thread only.
#pragma once

#include "helper_child.hpp"
#include "sim_phone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace palisor::testing {

inline const std::string kReadyWithCapabilities =
    R"({"type":"status","connected":true,"device_id":"phone-1","helper_state":"ready","checkout_capable":true,)"
    R"("transfer_capable":true,"data_plane":"gatt"})";

// Reads the helper's events until one contains `marker`; answers the lines read, that one last.
inline std::vector<std::string> read_until(HelperChild& helper, const std::string& marker) {
  std::vector<std::string> lines;
  for (std::optional<std::string> line = helper.next_line(); line; line = helper.next_line()) {
    lines.push_back(*line);
    if (line->find(marker) != std::string::npos) return lines;
  }
  ADD_FAILURE() << "the helper ended before " << marker;
  return lines;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Starts pairing and lets the phone advertise; answers the helper's lines up to `marker`.
inline std::vector<std::string> pair_with(SimPhone& phone, HelperChild& helper, const std::string& marker) {
  EXPECT_TRUE(phone.accept());
  helper.write_line(R"({"type":"start_pairing"})");
  EXPECT_EQ(phone.next_event(), "scan on");
  phone.advertise();
  return read_until(helper, marker);
}

}  // namespace palisor::testing
