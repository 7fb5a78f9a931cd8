// Who may change Tailscale, as the engine last read it.
#include "engine/state.h"

namespace tavilon {

ChangeRights change_rights(Engine& engine) {
  MutexLock lock(engine.snapshot_mutex);
  return ChangeRights{engine.current_snapshot.tailscale.can_change, engine.account.login};
}

}  // namespace tavilon
