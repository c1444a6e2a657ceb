/*
 * Turns member ids into MemberName values and builds file names from those values. Names made here
 * come from the parsed kind and number, not from the id's own text, so an id can't carry a path of
 * its own into them. Parsing and formatting together normalise a clip: "clips/007.aac" becomes
 * number 7 and then "clips/7.aac".
 */
#include "bundle_transfer/member_name.hpp"

#include "companion/inbox.hpp"

#include <fmt/format.h>

#include <charconv>

namespace palisor::bundle_transfer {

std::expected<MemberName, StagingError> parse_member_name(std::string_view id) {
  if (id == companion::kManifestFile) return MemberName{MemberName::Kind::Manifest, 0};
  if (id == companion::kEnvelopeFile) return MemberName{MemberName::Kind::Envelope, 0};
  if (id == companion::kJournalFile) return MemberName{MemberName::Kind::Journal, 0};
  const std::string prefix = std::string(companion::kClipsFolder) + "/";
  constexpr std::string_view suffix = companion::kClipSuffix;
  const auto refused = [&] { return std::unexpected(StagingError::unsafe_member_id(id)); };
  // Demanding more than prefix plus suffix leaves at least one digit and keeps the length
  // subtraction below from wrapping. The shortest clip id is "clips/7.aac": 6 + 1 + 4 characters.
  if (id.size() <= prefix.size() + suffix.size() || !id.starts_with(prefix) || !id.ends_with(suffix)) return refused();
  const std::string_view digits = id.substr(prefix.size(), id.size() - prefix.size() - suffix.size());
  for (const char c : digits) {
    if (c < '0' || c > '9') return refused();
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Digits alone can still overflow: 4294967295 is accepted, 4294967296 gives an out-of-range
  // error and is refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return refused();
  return MemberName{MemberName::Kind::Clip, number};
}

std::string member_leaf_name(const MemberName& member) {
  switch (member.kind) {
    case MemberName::Kind::Manifest: return std::string(companion::kManifestFile);
    case MemberName::Kind::Envelope: return std::string(companion::kEnvelopeFile);
    case MemberName::Kind::Journal: return std::string(companion::kJournalFile);
    case MemberName::Kind::Clip: return fmt::format("{}{}", member.clip, companion::kClipSuffix);
  }
  return {};
}

std::string member_file_name(const MemberName& member) {
  return member.is_clip() ? std::string(companion::kClipsFolder) + "/" + member_leaf_name(member)
                          : member_leaf_name(member);
}

}  // namespace palisor::bundle_transfer
