// One running instance per user: the first launch holds a lock and listens on a socket in the
// runtime folder; a later launch hands its arguments over and ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/result.h"

namespace tavilon {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Main loop: calls `on_second` with each later launch's arguments and working folder.
  virtual void listen(
      std::function<void(std::vector<std::string> args, std::string cwd)> on_second) = 0;
};

struct InstanceClaim {
  // Set when this process is the running instance.
  std::unique_ptr<SingleInstance> primary;
  // Otherwise the arguments were handed to the running instance, and this process ends.
  bool handed_over = false;
};

// `folder` is the runtime folder (runtime_dir()). An error means this process must not run:
// the folder cannot be used, or an instance runs but took no hand-over within `patience`.
Result<InstanceClaim> claim_single_instance(
    const std::string& folder, const std::vector<std::string>& args,
    std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace tavilon
