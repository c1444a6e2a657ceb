// Semantic version parsing (semver 2.0.0 grammar) and ordering.
#include "core/semver.hpp"

#include <fmt/format.h>

#include <charconv>

namespace palisor {
namespace {

// Empty text does not count as digits, so "1..2" fails on its empty minor part instead of reading
// it as zero.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == std::string_view::npos;
}

// The digits are checked before the conversion, so from_chars can fail only on a value past 64
// bits: 18446744073709551615 is read, 18446744073709551616 is refused as too large.
std::expected<std::uint64_t, std::string> core_number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return std::unexpected(fmt::format("invalid {} version number", what));
  if (s.size() > 1 && s[0] == '0') return std::unexpected(fmt::format("{} version number has a leading zero", what));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(fmt::format("{} version number is too large", what));
  }
  return value;
}

// Splits at the dots and checks each part in turn. A leading, trailing or doubled dot leaves an
// empty part, which identifier_chars refuses, and so does empty text: "1.0.0-" and "1.0.0+" are
// not versions.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool numeric_no_leading_zero,
                                                                 std::string_view what) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (!identifier_chars(part)) return std::unexpected(fmt::format("invalid {} identifier", what));
    // Only a part made wholly of digits is held to this: "01" is refused in a pre-release, while
    // "0" and "0a" pass there and "01" passes in build metadata.
    if (numeric_no_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') {
      return std::unexpected(fmt::format("{} identifier has a leading zero", what));
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers compare by value (then by length, so "01" and "1" are not equal) and go
// before alphanumeric ones, which compare by their bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Without the zeros in front, more digits mean a larger number and equal lengths compare as
    // text, so nothing is converted and no length can overflow. "9" goes before "10" by length 1
    // against 2; "0" becomes empty and goes before "1".
    const auto a_digits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const auto b_digits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    if (auto c = a_digits.size() <=> b_digits.size(); c != 0) return c;
    if (auto c = a_digits <=> b_digits; c != 0) return c;
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

// The first differing identifier decides; if one list is the start of the other, the shorter goes
// first, as "alpha" before "alpha.1".
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::expected<Semver, std::string> Semver::parse(std::string_view text) {
  Semver v;
  std::string_view rest = text;
  // Build metadata is cut off first because it may contain a dash: in "1.0.0+a-b" that dash would
  // otherwise start a pre-release. A second plus stays in the metadata and is refused there as a
  // character.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(rest.substr(plus + 1), false, "build metadata");
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1), true, "pre-release");
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  const auto first = rest.find('.');
  const auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    return std::unexpected(std::string("a version has three numbers: major.minor.patch"));
  }
  auto major = core_number(rest.substr(0, first), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = core_number(rest.substr(first + 1, second - first - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = core_number(rest.substr(second + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Semver::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += fmt::format("-{}", fmt::join(pre_release, "."));
  if (!build.empty()) out += fmt::format("+{}", fmt::join(build, "."));
  return out;
}

std::strong_ordering operator<=>(const Semver& a, const Semver& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A missing pre-release must rank highest, but compare_lists puts an empty list first, so the
  // case where just one side has a pre-release is settled before the lists are compared.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace palisor
