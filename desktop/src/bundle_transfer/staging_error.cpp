/*
 * Turns a staging failure into one line of text, chosen by its kind: a gap prints both numbers,
 * the others print the stored text behind a prefix.
 */
#include "bundle_transfer/staging_error.hpp"

#include <fmt/format.h>

namespace palisor::bundle_transfer {

std::string StagingError::display() const {
  switch (kind) {
    case Kind::OffsetGap: return fmt::format("offset gap: expected {}, got {}", expected, got);
    case Kind::UnsafeMemberId: return fmt::format("unsafe member id {}", text);
    case Kind::UnsafeToken: return fmt::format("unsafe token {}", text);
    case Kind::Io: return fmt::format("staging io: {}", text);
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

}  // namespace palisor::bundle_transfer
