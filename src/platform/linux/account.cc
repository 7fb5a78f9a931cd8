/*
 * Reads the effective user's login from the password database, or the numeric uid when that fails.
 */
#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace tavilon {

Account this_account() {
  const uid_t uid = geteuid();
  Account account;
  account.root = uid == 0;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    account.login = found->pw_name;
  } else {
    // Any lookup failure, even a buffer too small for the entry, gives the digits, such as "1000".
    account.login = std::to_string(uid);
  }
  return account;
}

}  // namespace tavilon
