/*
 * Each operation first asks fault whether it is the one chosen to fail, and goes on to the inner
 * facility only when the answer is empty. The operations share one counter, so numbers run across
 * kinds: create_item, append and entries called in turn are 1, 2 and 3. The fault text becomes the
 * error of the operation's own result type.
 */
#include "platform/shell/menu/faulty_menu_facility.hpp"

namespace palisor::shell {

std::optional<std::string> FaultyMenuFacility::fault(std::string_view operation) {
  // The count goes up before the comparison, so the first call compares 1 and a fail_at_ of 0 does
  // not match it. Only equality fails: with fail_at_ 3, calls 1 and 2 pass, 3 fails and 4 passes
  // again.
  if (++count_ != fail_at_) return std::nullopt;
  return "menu facility fault: " + std::string(operation);
}

MenuResult<MenuHandle> FaultyMenuFacility::create_item(const MenuItemSpec& item) {
  // The check must come before the inner call, so that a failed operation leaves the inner
  // facility as it was.
  if (auto text = fault("create_item")) return std::unexpected(*text);
  return inner_.create_item(item);
}

MenuResult<MenuHandle> FaultyMenuFacility::create_check_item(const MenuItemSpec& item, bool checked) {
  if (auto text = fault("create_check_item")) return std::unexpected(*text);
  return inner_.create_check_item(item, checked);
}

MenuResult<MenuHandle> FaultyMenuFacility::create_submenu(const std::string& id, const std::string& label,
                                                          bool enabled, const std::vector<MenuHandle>& entries) {
  // Building a submenu counts as one operation, however many entries it is given.
  if (auto text = fault("create_submenu")) return std::unexpected(*text);
  return inner_.create_submenu(id, label, enabled, entries);
}

MenuResult<MenuHandle> FaultyMenuFacility::create_separator() {
  if (auto text = fault("create_separator")) return std::unexpected(*text);
  return inner_.create_separator();
}

MenuResult<MenuHandle> FaultyMenuFacility::create_standard_item(StandardEditItem item) {
  if (auto text = fault("create_standard_item")) return std::unexpected(*text);
  return inner_.create_standard_item(item);
}

MenuResult<std::shared_ptr<const AppMenu>> FaultyMenuFacility::create_app_menu(const std::vector<MenuHandle>& entries) {
  if (auto text = fault("create_app_menu")) return std::unexpected(*text);
  return inner_.create_app_menu(entries);
}

MenuResult<void> FaultyMenuFacility::insert(const MenuHandle& submenu, const MenuHandle& entry, std::size_t position) {
  if (auto text = fault("insert")) return std::unexpected(*text);
  return inner_.insert(submenu, entry, position);
}

MenuResult<void> FaultyMenuFacility::append(const MenuHandle& submenu, const MenuHandle& entry) {
  if (auto text = fault("append")) return std::unexpected(*text);
  return inner_.append(submenu, entry);
}

MenuResult<void> FaultyMenuFacility::remove(const MenuHandle& submenu, const MenuHandle& entry) {
  if (auto text = fault("remove")) return std::unexpected(*text);
  return inner_.remove(submenu, entry);
}

MenuResult<std::vector<MenuHandle>> FaultyMenuFacility::entries(const MenuHandle& submenu) {
  // Reading counts too, so one more read by the caller shifts the numbers of the operations after
  // it.
  if (auto text = fault("entries")) return std::unexpected(*text);
  return inner_.entries(submenu);
}

MenuResult<void> FaultyMenuFacility::set_enabled(const MenuHandle& entry, bool enabled) {
  if (auto text = fault("set_enabled")) return std::unexpected(*text);
  return inner_.set_enabled(entry, enabled);
}

MenuResult<void> FaultyMenuFacility::set_checked(const MenuHandle& entry, bool checked) {
  if (auto text = fault("set_checked")) return std::unexpected(*text);
  return inner_.set_checked(entry, checked);
}

}  // namespace palisor::shell
