// Keeping the computer from going to sleep on its own while it shares its connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "records/result.h"

namespace tavilon {

// Held while the computer must stay awake; destroying it lets the computer sleep again.
class Inhibition {
 public:
  virtual ~Inhibition() = default;
};

// Why sleep is not blocked, worded to follow "because".
inline constexpr char kNoSystemBus[] = "the system bus can't be reached";
inline constexpr char kNoLogind[] = "systemd-logind isn't running";
inline constexpr char kLogindSilent[] = "systemd-logind didn't answer in time";

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;

  // Asks the system not to sleep while idle; the user's own suspend is left alone. An error
  // says why the system did not grant it (words that follow "because").
  virtual Result<std::unique_ptr<Inhibition>> inhibit(const std::string& reason) = 0;
};

// logind answers at once; one that has not within this long is not waited for, and sharing
// goes on without holding off sleep.
inline constexpr std::chrono::milliseconds kLogindCallLimit = std::chrono::seconds(5);

// systemd-logind's idle inhibitor on the system bus; `limit` bounds its answer.
std::shared_ptr<KeepAwake> make_logind_keep_awake(
    std::chrono::milliseconds limit = kLogindCallLimit);

}  // namespace tavilon
