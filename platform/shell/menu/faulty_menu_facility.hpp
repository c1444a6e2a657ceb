// FaultyMenuFacility: a MenuFacility for tests that passes every operation to another facility
// and fails the one chosen by its number, as the platform's menus may fail at any step. One
// thread at a time.
#pragma once

#include "platform/shell/menu/menu_model.hpp"

#include <cstddef>

namespace palisor::shell {

class FaultyMenuFacility final : public MenuFacility {
 public:
  explicit FaultyMenuFacility(MenuFacility& inner) : inner_(inner) {}

  // The operation numbered `n` (the first one made through this facility is 1) fails with
  // "menu facility fault: <operation>" and does not reach the other facility; 0: none fails.
  void fail_operation(std::size_t n) { fail_at_ = n; }
  // How many operations were made through this facility so far, the failed one included.
  std::size_t operations() const { return count_; }

  MenuResult<MenuHandle> create_item(const MenuItemSpec& item) override;
  MenuResult<MenuHandle> create_check_item(const MenuItemSpec& item, bool checked) override;
  MenuResult<MenuHandle> create_submenu(const std::string& id, const std::string& label, bool enabled,
                                        const std::vector<MenuHandle>& entries) override;
  MenuResult<MenuHandle> create_separator() override;
  MenuResult<MenuHandle> create_standard_item(StandardEditItem item) override;
  MenuResult<std::shared_ptr<const AppMenu>> create_app_menu(const std::vector<MenuHandle>& entries) override;
  MenuResult<void> insert(const MenuHandle& submenu, const MenuHandle& entry, std::size_t position) override;
  MenuResult<void> append(const MenuHandle& submenu, const MenuHandle& entry) override;
  MenuResult<void> remove(const MenuHandle& submenu, const MenuHandle& entry) override;
  MenuResult<std::vector<MenuHandle>> entries(const MenuHandle& submenu) override;
  MenuResult<void> set_enabled(const MenuHandle& entry, bool enabled) override;
  MenuResult<void> set_checked(const MenuHandle& entry, bool checked) override;

 private:
  // Counts the operation; answers its fault text when it is the one to fail.
  std::optional<std::string> fault(std::string_view operation);

  MenuFacility& inner_;
  std::size_t fail_at_ = 0;
  std::size_t count_ = 0;
};

}  // namespace palisor::shell
