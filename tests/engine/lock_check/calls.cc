// Compiled by the lock check (run.cmake, which reads the operations' names off the calls
// below, one a line), never run: every function that takes op_lock, called from a function that
// holds it when LOCK_CHECK_IN_A_PASS is set. There clang's lock analysis must refuse each call;
// without it the same calls build.
#include "engine/pass.h"

namespace tavilon {

#ifdef LOCK_CHECK_IN_A_PASS
#define LOCK_CHECK_HOLDS TV_REQUIRES(engine.op_lock)
#else
#define LOCK_CHECK_HOLDS
#endif

void call_every_operation(Engine& engine, const SettingsPatch& patch) LOCK_CHECK_HOLDS {
  monitor_loop(engine, [] { return false; });
  monitor_tick(engine);
  (void)begin_hosting(engine);
  (void)end_hosting(engine);
  (void)connect_gateway(engine, std::nullopt);
  (void)leave_gateway(engine);
  (void)select_gateway(engine, "gateway");
  (void)set_mode(engine, Mode::kHost);
  (void)sign_out(engine, std::chrono::seconds(1));
  (void)apply_settings_patch(engine, patch);
}

}  // namespace tavilon
