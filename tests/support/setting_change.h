// A value other than the default for any one setting, for tests that go through every row of
// the settings table.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "records/settings.h"

namespace tavilon::test {

// Gives `member` of `s` a value other than the default one.
inline void change_setting(Settings& s, const SettingMember& member) {
  std::visit(
      [&](auto m) {
        using Kind = std::remove_cvref_t<decltype(s.*m)>;
        if constexpr (std::is_same_v<Kind, bool>) {
          s.*m = !(Settings{}.*m);
        } else if constexpr (std::is_same_v<Kind, std::optional<Mode>>) {
          s.*m = Mode::kHost;
        } else if constexpr (std::is_same_v<Kind, std::optional<std::string>>) {
          s.*m = "Box \"1\"";
        } else {
          s.*m = OnGatewayLost::kLocal;
        }
      },
      member);
}

inline Settings with_changed_setting(const SettingRow& row) {
  Settings s;
  change_setting(s, row.member);
  return s;
}

}  // namespace tavilon::test
