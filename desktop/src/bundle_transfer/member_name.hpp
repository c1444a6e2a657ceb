// The members a bundle may hold, and their relative file names in the staging and bundle folders:
// "manifest.json", "envelope.json", "journal.jsonl" and "clips/{n}.aac". Only these names ever
// reach a path. Pure functions, any thread.
#pragma once

#include "bundle_transfer/staging_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace palisor::bundle_transfer {

struct MemberName {
  enum class Kind : std::uint8_t { Manifest, Envelope, Journal, Clip };
  Kind kind = Kind::Manifest;
  std::uint32_t clip = 0;  // the clip number, for Clip

  static MemberName manifest() { return {Kind::Manifest, 0}; }
  static MemberName envelope() { return {Kind::Envelope, 0}; }
  bool is_clip() const { return kind == Kind::Clip; }
  friend bool operator==(const MemberName&, const MemberName&) = default;
};

// The three fixed names byte for byte, or "clips/" + one or more ASCII digits (an unsigned 32-bit
// value, leading zeros allowed) + ".aac"; anything else is UnsafeMemberId.
std::expected<MemberName, StagingError> parse_member_name(std::string_view id);

// "manifest.json", "envelope.json", "journal.jsonl" or "clips/{n}.aac" (n without leading zeros).
std::string member_file_name(const MemberName& member);

// The last part of the name: the file's name inside its folder (the bundle folder or "clips").
std::string member_leaf_name(const MemberName& member);

}  // namespace palisor::bundle_transfer
