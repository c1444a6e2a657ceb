// A document as an SVG data: URL in Base64, as the figure tests embed one. Header only; any thread.
#pragma once

#include "core/base64.hpp"

#include <string>

namespace palisor::testing {

// "data:image/svg+xml;base64," and the document's Base64.
inline std::string data_url(const std::string& document) {
  return "data:image/svg+xml;base64," + base64::encode(document);
}

}  // namespace palisor::testing
