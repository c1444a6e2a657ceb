// StagingError: the failure of a staging or inbox step of a bundle, with its display text. Plain
// value, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palisor::bundle_transfer {

struct StagingError {
  enum class Kind : std::uint8_t { OffsetGap, UnsafeMemberId, UnsafeToken, Io };
  Kind kind = Kind::Io;
  std::uint64_t expected = 0;  // OffsetGap
  std::uint64_t got = 0;       // OffsetGap
  std::string text;            // the refused id or token, or the Io detail

  static StagingError offset_gap(std::uint64_t expected, std::uint64_t got) { return {Kind::OffsetGap, expected, got, {}}; }
  static StagingError unsafe_member_id(std::string_view id) { return {Kind::UnsafeMemberId, 0, 0, std::string(id)}; }
  static StagingError unsafe_token(std::string_view token) { return {Kind::UnsafeToken, 0, 0, std::string(token)}; }
  static StagingError io(std::string_view detail) { return {Kind::Io, 0, 0, std::string(detail)}; }

  // "offset gap: expected {}, got {}", "unsafe member id {}", "unsafe token {}", "staging io: {}".
  std::string display() const;
  friend bool operator==(const StagingError&, const StagingError&) = default;
};

}  // namespace palisor::bundle_transfer
