// The keep-awake thread: it holds the system's idle inhibitor until its sender is released.
#include <thread>

#include "engine/state.h"

namespace tavilon {
namespace {

void keep_awake_thread(std::shared_ptr<KeepAwake> platform,
                       std::shared_ptr<KeepAwakeChannel> channel) {
  std::unique_ptr<Inhibition> held =
      platform ? platform->inhibit("Sharing this computer's connection as a Tailscale gateway")
               : nullptr;
  {
    UniqueLock lock(channel->mutex);
    while (!channel->closed) channel->cv.wait(lock.get());
  }
  held.reset();
}

}  // namespace

void set_keep_awake(Engine& engine, bool on) {
  MutexLock lock(engine.keep_awake_mutex);
  if (!on) {
    engine.keep_awake_sender.reset();
    return;
  }
  if (engine.keep_awake_sender) return;
  auto channel = std::make_shared<KeepAwakeChannel>();
  std::thread(keep_awake_thread, engine.keep_awake, channel).detach();
  engine.keep_awake_sender.emplace(channel);
}

bool keep_awake_held(Engine& engine) {
  MutexLock lock(engine.keep_awake_mutex);
  return engine.keep_awake_sender.has_value();
}

}  // namespace tavilon
