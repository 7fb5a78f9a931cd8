// The account this program runs as, as Tailscale's daemon judges who may change it.
#pragma once

#include <string>

namespace tavilon {

struct Account {
  std::string login;  // the login name; the user id in digits when it has no name
  bool root = false;

  bool operator==(const Account&) const = default;
};

// The effective user of this process.
Account this_account();

}  // namespace tavilon
