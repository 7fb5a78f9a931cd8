// The keep-awake thread: it asks the system for the idle inhibitor and holds what it was granted
// until its sender is released. What is published is what the system answered.
#include <fmt/format.h>

#include <thread>

#include "engine/pass.h"
#include "tailscale/runner.h"

namespace tavilon {
namespace {

// Runs detached, one per request. A refusal, or no platform at all, is posted as an error and the
// thread ends at once. A grant is posted and then held until the channel is closed. Waiters on
// `cv` are notified once the answer is set.
void keep_awake_thread(std::shared_ptr<KeepAwake> platform,
                       std::shared_ptr<KeepAwakeChannel> channel) {
  Result<std::unique_ptr<Inhibition>> asked =
      platform ? platform->inhibit("Sharing this computer's connection as a Tailscale gateway")
               : Error{"nothing here can keep it awake"};
  std::unique_ptr<Inhibition> held = asked ? std::move(*asked) : nullptr;
  {
    UniqueLock lock(channel->mutex);
    channel->answer = asked ? Result<void>{} : Result<void>{Error{asked.error()}};
    channel->cv.notify_all();
    while (held && !channel->closed) channel->cv.wait(lock.get());
  }
  // The inhibition is released after the channel lock is dropped.
  held.reset();
}

// None when no keep-awake thread was started. The inner answer is empty until that thread has
// posted one.
std::optional<Result<void>> running_answer(Engine& engine) TV_REQUIRES(engine.keep_awake_mutex) {
  if (!engine.keep_awake_sender) return std::nullopt;
  return engine.keep_awake_sender->answer();
}

// The running thread's answer, into the engine's record of the last refusal.
KeepAwakeState note_answer(Engine& engine, const std::optional<Result<void>>& answer)
    TV_REQUIRES(engine.keep_awake_mutex) {
  // A grant clears the stored failure and its logged mark. A refusal replaces the stored words.
  // With no answer yet, the previous failure's words stay.
  if (!engine.keep_awake_sender) return {};
  if (answer && answer->ok()) {
    engine.keep_awake_failure.reset();
    engine.keep_awake_failure_logged = false;
    return {true, std::nullopt};
  }
  if (answer) engine.keep_awake_failure = readable_excerpt(answer->error());
  return {false, engine.keep_awake_failure};
}

}  // namespace

void set_keep_awake(Engine& engine, bool on) {
  // The clock is read before the mutex is taken.
  const Instant now = on ? engine.clock->monotonic() : Instant{};
  MutexLock lock(engine.keep_awake_mutex);
  // Turning off drops the sender and the failure record, so the next start asks anew and a later
  // refusal is logged again.
  if (!on) {
    engine.keep_awake_sender.reset();
    engine.keep_awake_failure.reset();
    engine.keep_awake_failure_logged = false;
    return;
  }
  // A running thread is kept unless it was refused and at least periods::kKeepAwakeRetry has
  // passed since it was asked. In that case a new thread and channel replace it.
  if (engine.keep_awake_sender) {
    const std::optional<Result<void>> answer = running_answer(engine);
    note_answer(engine, answer);  // the refusal's words stay while it is asked again
    const bool refused = answer && !answer->ok();
    if (!refused || now - engine.keep_awake_asked < periods::kKeepAwakeRetry) return;
  }
  auto channel = std::make_shared<KeepAwakeChannel>();
  std::thread(keep_awake_thread, engine.keep_awake, channel).detach();
  engine.keep_awake_sender.emplace(channel);
  engine.keep_awake_asked = now;
}

KeepAwakeState keep_awake_state(Engine& engine) {
  MutexLock lock(engine.keep_awake_mutex);
  return note_answer(engine, running_answer(engine));
}

bool keep_awake_held(Engine& engine) { return keep_awake_state(engine).held; }

// A failure is logged once, until a grant or turning off clears the mark. The log call is made
// after the keep-awake mutex is released.
void show_keep_awake(Engine& engine, HostStatus& host) {
  std::optional<std::string> unlogged;
  {
    MutexLock lock(engine.keep_awake_mutex);
    const KeepAwakeState state = note_answer(engine, running_answer(engine));
    host.keep_awake = state.held;
    host.keep_awake_failure = state.failure;
    if (state.failure && !engine.keep_awake_failure_logged) {
      engine.keep_awake_failure_logged = true;
      unlogged = state.failure;
    }
  }
  if (unlogged) {
    log_event(
        engine, "warn",
        fmt::format("Couldn't keep this computer awake while sharing because {}.", *unlogged));
  }
}

}  // namespace tavilon
