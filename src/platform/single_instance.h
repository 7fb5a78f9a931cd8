// One running instance per user: the first launch holds a lock and listens on a socket in the
// runtime folder; a later launch hands its arguments over and ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/activation.h"
#include "records/result.h"

namespace tavilon {

// What a later launch handed over.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  // Empty from a launch the desktop did not start that way, or from an older version.
  Activation activation;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Main loop: calls `on_second` for each later launch that still waits for its answer; a
  // request its launch gave up on (this process was stopped meanwhile) is dropped, and so is
  // a connection that sends nothing. Connections are read side by side, so a silent one holds
  // up no launch.
  virtual void listen(std::function<void(SecondLaunch)> on_second) = 0;
};

struct InstanceClaim {
  // Set when this process is the running instance.
  std::unique_ptr<SingleInstance> primary;
  // Otherwise the arguments were handed to the running instance, and this process ends.
  bool handed_over = false;
};

// `folder` is the runtime folder (runtime_dir()), of any length. An error means this process
// must not run: the folder cannot be used, or an instance runs but took no hand-over within
// `patience`. `activation` goes with the hand-over, for the window the running one shows.
Result<InstanceClaim> claim_single_instance(
    const std::string& folder, const std::vector<std::string>& args,
    const Activation& activation = {},
    std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace tavilon
