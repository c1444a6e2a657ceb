/*
 * Turns raw system values into the text shown for the operating system and offers a command that
 * reports it with the program's version and architecture. Values that can't be read become
 * "unknown" in the command's answer, so a missing one doesn't fail the call.
 */
#include "app/system_info.hpp"

#include "core/app_handle.hpp"
#include "platform/sysinfo/machine.hpp"
#include "platform/sysinfo/os_release.hpp"

#include <charconv>
#include <utility>

namespace palisor {
namespace {

// Builds from this number on are named Windows 11, whatever product name or major version was
// read.
constexpr std::uint64_t kWindows11FirstBuild = 22000;

// The build number read as a decimal number; nothing for a text that is not one.
std::optional<std::uint64_t> build_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Parsing stops at the first non-digit, so the end check rejects "22000x"; a number too large
  // for 64 bits sets the error.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // can't loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string windows_os_version(const std::optional<WindowsVersionValues>& values) {
  if (!values) return "unknown";
  const auto build = build_number(values->current_build_number);
  const bool windows_11 = build && *build >= kWindows11FirstBuild;
  if (values->product_name) {
    // With build 22631, "Windows 10 Pro" becomes "Windows 11 Pro"; with 19045 it stays.
    return windows_11 ? replace_all(*values->product_name, "Windows 10 ", "Windows 11 ") : *values->product_name;
  }
  // Without a product name, build 22631 gives "11 (22631)", and major 10 with build 19045 gives
  // "10 (19045)".
  const std::uint32_t major = windows_11 ? 11 : values->current_major_version.value_or(0);
  return std::to_string(major) + " (" + values->current_build_number.value_or("") + ")";
}

std::vector<command::CommandSpec> system_info_commands(SystemInfoSource source) {
  std::vector<command::CommandSpec> list;
  list.push_back(command::make_command(
      "get_system_info", command::Mode::AtOnce,
      [source](AppHandle& app) -> command::SureOutcome<OrderedJson> {
        const auto os_release = sysinfo::read_os_release(source.fs, source.root);
        const auto os_version = os_release ? sysinfo::os_release_display_version(*os_release) : std::nullopt;
        OrderedJson info = OrderedJson::object();
        info["appVersion"] = app.context().package.version.to_string();
        info["os"] = sysinfo::kernel_name().value_or("unknown");
        info["osVersion"] = os_version.value_or("unknown");
        info["arch"] = std::string(sysinfo::build_arch());
        return info;
      },
      command::App{}));
  return list;
}

}  // namespace palisor
