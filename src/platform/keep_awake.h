// Keeping the computer from going to sleep on its own while it shares its connection.
#pragma once

#include <memory>
#include <string>

namespace tavilon {

// Held while the computer must stay awake; destroying it lets the computer sleep again.
class Inhibition {
 public:
  virtual ~Inhibition() = default;
};

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;

  // Asks the system not to sleep while idle; the user's own suspend is left alone. Null when
  // the system cannot be asked (no system bus, refused): the program runs on without it.
  virtual std::unique_ptr<Inhibition> inhibit(const std::string& reason) = 0;
};

// systemd-logind's idle inhibitor on the system bus.
std::shared_ptr<KeepAwake> make_logind_keep_awake();

}  // namespace tavilon
