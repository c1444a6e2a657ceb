/*
 * Prepares the manifest that goes to the phone and reads the host name it carries; the manifest is
 * taken by value, so the caller's copy stays as it was.
 */
#include "companion/session/session_manifest.hpp"

#include "companion/protocol/unicode_text.hpp"
#include "platform/text/utf8.hpp"

namespace palisor::companion {

std::optional<std::string> desktop_host_name(sysinfo::HostNameSource& source) {
  auto raw = source.read();
  if (!raw || !utf8::is_valid(*raw)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  // The view points into raw, which ends with this function, so the bytes are copied out.
  return std::string(trimmed);
}

std::string write_session_manifest(Manifest manifest, std::optional<std::string> host_name) {
  manifest.capabilities.assign(kDesktopCapabilities.begin(), kDesktopCapabilities.end());
  manifest.desktop_name = std::move(host_name);
  return write_manifest(manifest);
}

}  // namespace palisor::companion
