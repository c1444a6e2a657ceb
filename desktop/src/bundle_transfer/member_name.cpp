#include "bundle_transfer/member_name.hpp"

#include <fmt/format.h>

#include <charconv>

namespace palisor::bundle_transfer {

std::expected<MemberName, StagingError> parse_member_name(std::string_view id) {
  if (id == "manifest.json") return MemberName{MemberName::Kind::Manifest, 0};
  if (id == "envelope.json") return MemberName{MemberName::Kind::Envelope, 0};
  if (id == "journal.jsonl") return MemberName{MemberName::Kind::Journal, 0};
  constexpr std::string_view prefix = "clips/";
  constexpr std::string_view suffix = ".aac";
  const auto refused = [&] { return std::unexpected(StagingError::unsafe_member_id(id)); };
  if (id.size() <= prefix.size() + suffix.size() || !id.starts_with(prefix) || !id.ends_with(suffix)) return refused();
  const std::string_view digits = id.substr(prefix.size(), id.size() - prefix.size() - suffix.size());
  for (const char c : digits) {
    if (c < '0' || c > '9') return refused();
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return refused();
  return MemberName{MemberName::Kind::Clip, number};
}

std::string member_leaf_name(const MemberName& member) {
  switch (member.kind) {
    case MemberName::Kind::Manifest: return "manifest.json";
    case MemberName::Kind::Envelope: return "envelope.json";
    case MemberName::Kind::Journal: return "journal.jsonl";
    case MemberName::Kind::Clip: return fmt::format("{}.aac", member.clip);
  }
  return {};
}

std::string member_file_name(const MemberName& member) {
  return member.is_clip() ? "clips/" + member_leaf_name(member) : member_leaf_name(member);
}

}  // namespace palisor::bundle_transfer
