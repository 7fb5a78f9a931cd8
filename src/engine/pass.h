// Pieces of the monitor tick shared between the engine's own files.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/engine.h"
#include "engine/periods.h"
#include "engine/state.h"
#include "tailscale/prefs.h"
#include "tailscale/status.h"

namespace tavilon {

// A quiet window is open now.
bool quiet_now(Engine& engine);
// Less than periods::kStartWindow since the Engine was built.
bool within_start_window(Engine& engine);
// throttle_allows on one of the memory's stamps, now.
bool throttle(Engine& engine, Stamp stamp, std::chrono::seconds period);
// The flags are the passes' and operations' own, so they are read and changed under op_lock.
bool flag(Engine& engine, Flag which) TV_REQUIRES(engine.op_lock);
// Reads a flag and clears it.
bool take_flag(Engine& engine, Flag which) TV_REQUIRES(engine.op_lock);
void set_flag(Engine& engine, Flag which, bool value) TV_REQUIRES(engine.op_lock);

// The machines run inside a pass, which holds `op_lock` across them and their tool calls.
HostStatus step_host(Engine& engine, const std::filesystem::path& tool, const Status& status,
                     const Prefs& prefs, Settings& settings) TV_REQUIRES(engine.op_lock);
// `prefs` null: the preferences could not be read.
ClientStatus step_client(Engine& engine, const std::filesystem::path& tool, const Status& status,
                         const Prefs* prefs, Settings& settings) TV_REQUIRES(engine.op_lock);

// An account has signed in to Tailscale, whether or not it runs now.
bool shows_signed_in(const BackendState& state);

// The kept sign-in once its child has ended: reaped, with what it said after its address (its
// outputs given a few seconds to end; no lock held). None while it runs, or when none is kept.
std::optional<EndedSignIn> take_ended_signin(Engine& engine);
// Shows the ended sign-in no longer under way, and tells of one that failed after its address,
// in the activity log and the Snapshot, unless Tailscale showed it done (shows_signin_done, with
// `signed_in` and `node` as read after the end was taken) or a newer sign-in has begun.
void report_signin_end(Engine& engine, EndedSignIn ended, bool signed_in, const std::string& node);

// Puts what the system granted for keep-awake into `host`; the first refusal since keep-awake
// was switched on or last granted goes to the activity log.
void show_keep_awake(Engine& engine, HostStatus& host);

void report_transitions(Engine& engine);
void refresh_slow_checks(Engine& engine, const std::filesystem::path& tool,
                         const std::vector<std::string>& addresses);

}  // namespace tavilon
