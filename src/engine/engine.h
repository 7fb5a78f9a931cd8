// The connection engine: building the Engine, the monitor and its tick, publishing, and every
// operation that changes Tailscale or the engine's state. The rooms above hold an Engine only
// through these functions: its fields are the engine room's own (engine/state.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/neighbours.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "platform/keep_awake.h"
#include "platform/service_starter.h"
#include "platform/shell.h"
#include "records/result.h"
#include "records/settings.h"
#include "records/snapshot.h"
#include "store/store.h"
#include "tailscale/cli_ops.h"
#include "tailscale/errors.h"
#include "tailscale/status.h"

namespace tavilon {

struct Engine;

inline constexpr const char* kNotInstalled = "Tailscale isn't installed on this computer.";

// ---- Building -------------------------------------------------------------------------------

struct EngineParts {
  std::unique_ptr<Store> store;  // opened, schema run
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Services> services;
  std::shared_ptr<KeepAwake> keep_awake;
  DesktopInfo desktop = {};  // as the first snapshot says it
  // Who Tailscale's daemon sees asking for changes.
  Account account = this_account();
};

// Logs the start entry (without "event-logged"), loads the settings and builds the Engine with
// its first Snapshot, which says what is wrong with the database: a part that could not be
// read, a table set aside (each also logged), or that it takes no changes. Publishes nothing;
// asks the keyring nothing.
std::shared_ptr<Engine> build_engine(EngineParts parts);

// Asks the credential store, on a thread of its own, whether an API token is stored, and
// publishes `hasApiKey` when it answers: a keyring that is slow or never answers holds up
// neither the start nor a quit asked for meanwhile.
void ask_for_api_key(std::shared_ptr<Engine> engine);

// The first publish of start-up: sets `autostart`, stamps and updates the tray, which shows it
// as starting; the page gets the Snapshot once the first pass has looked for the tool.
void publish_first_snapshot(Engine& engine, bool autostart);

// ---- What the rooms above read and ask for ----------------------------------------------------

// The tool's path, found once and kept; none when Tailscale isn't installed.
std::optional<std::filesystem::path> tailscale_path(Engine& engine);
const Account& engine_account(const Engine& engine);
std::shared_ptr<Services> engine_services(Engine& engine);
Shell& engine_shell(Engine& engine);
Settings stored_settings(Engine& engine);
// A pass now rather than at the end of the wait.
void wake_monitor(Engine& engine);
// The activity log, newest first (`limit` < 0: all of it).
std::vector<LogEvent> query_events(Engine& engine, int64_t limit);
Result<void> clear_events(Engine& engine);
// Stores the entry without telling the page, for the last words of a quit.
void store_event(Engine& engine, std::string_view level, std::string_view message);

// The devices last read from the admin API, kept for the host machine and the device names;
// none forgets them.
void keep_admin_devices(Engine& engine, std::optional<std::vector<ApiDevice>> devices);
std::optional<ApiDevice> find_admin_device(Engine& engine, const std::string& node_id);
// The next pass reads the admin API again, whatever its period says.
void refetch_admin_devices(Engine& engine);

// ---- Publishing -----------------------------------------------------------------------------

Snapshot copy_snapshot(Engine& engine);
// The text of the event "snapshot".
std::string snapshot_text(const Snapshot& snapshot);
// The whole current Snapshot's text, for the page, which asks for it once it has loaded. From
// then on every publish sends the page its text; the shell learns this copy's number, so an
// older copy that reaches it later is not sent after it. Call it where the page is answered.
// Before the first pass has looked for the tool it fails, and that pass's publish is the
// page's first Snapshot.
Result<std::string> snapshot_for_page(Engine& engine);
// Changes the Snapshot under its mutex, stamps `updatedAt`, numbers the change, copies,
// releases; then sends the copy's text to the page (once one listens, and unless the page has
// all of it but the stamp) and updates the tray from the copy.
void publish(Engine& engine, const std::function<void(Snapshot&)>& change);
void set_busy(Engine& engine, std::optional<std::string> text);

// Shows a busy text for its lifetime.
class BusyText {
 public:
  BusyText(Engine& engine, std::string text) : engine_(engine) {
    set_busy(engine_, std::move(text));
  }
  ~BusyText() { set_busy(engine_, std::nullopt); }
  BusyText(const BusyText&) = delete;
  BusyText& operator=(const BusyText&) = delete;

 private:
  Engine& engine_;
};
// Whether Tailscale takes changes from this account, as the last pass read it, for the
// sentences of refused changes.
ChangeRights change_rights(Engine& engine);
void quiet_for(Engine& engine, std::chrono::seconds period);
// Shown only when the stored `notifications` setting is on; in order, by a thread of its own,
// so it never waits for the notification service.
void notify_user(Engine& engine, std::string_view title, std::string_view body);
// Stores the entry and emits "event-logged". An entry the database does not take goes to the
// standard error.
void log_event(Engine& engine, std::string_view level, std::string_view message);
// What the Snapshot and the log say while the database takes no changes, for the store's words
// of why (Store::write_trouble); none while it takes them.
std::optional<std::string> store_trouble_text(const std::optional<std::string>& words);
// What a save left stored: the changed settings, or, when the database took no change, the
// settings as they were and why in words ("the disk is full"), for the caller's sentence.
struct [[nodiscard]] SavedSettings {
  Settings stored;
  std::optional<std::string> error;
  bool ok() const { return !error; }
};

// Under the settings lock: reads the stored settings, applies `change`, writes them when they
// changed and puts what is stored then, with its `mode`, into the Snapshot. So no two writers
// undo each other, and the published settings are those stored: a change the database did not
// take is not shown. `change` must not wait (no tool call, network or lock; set_keep_awake,
// which only starts or ends its thread, is the one call it may make).
// update_settings then emits the Snapshot; sync_settings leaves that to the caller's publish.
SavedSettings update_settings(Engine& engine, const std::function<void(Settings&)>& change);
SavedSettings sync_settings(Engine& engine, const std::function<void(Settings&)>& change);

// ---- Keep-awake -----------------------------------------------------------------------------

// Starts the keep-awake thread when `on` and none runs, or anew when the system refused it
// periods::kKeepAwakeRetry ago or more; ends it when off. Takes the keep-awake mutex itself.
void set_keep_awake(Engine& engine, bool on);

// What the system granted: `held` only once it granted the inhibitor, which is held now.
struct KeepAwakeState {
  bool held = false;
  // Why sleep is not blocked while keep-awake is on (words that follow "because").
  std::optional<std::string> failure;
};
KeepAwakeState keep_awake_state(Engine& engine);
bool keep_awake_held(Engine& engine);

// ---- Monitor --------------------------------------------------------------------------------

// Starts the monitor thread, detached; it runs for the life of the process.
void spawn_monitor(std::shared_ptr<Engine> engine);
// Ticks and waits while `keep_running` says so (checked before every tick).
void monitor_loop(Engine& engine, const std::function<bool()>& keep_running);
// One pass: reads Tailscale's state, runs the role's state machine, publishes, reports.
void monitor_tick(Engine& engine);
// The wait after a tick: 1.2 s inside a quiet window, else 4 s; 4 s while the Snapshot says
// Tailscale's status could not be read (TailscaleInfo::unreadable or ::stale), quiet or not.
std::chrono::nanoseconds monitor_wait(Engine& engine);

// Whole seconds since `slot` (none, or at least `period` ago) allow the action; then `slot`
// becomes `now`.
bool throttle_allows(std::optional<Instant>& slot, Instant now, std::chrono::seconds period);

// ---- Operations -----------------------------------------------------------------------------

Result<void> begin_hosting(Engine& engine);
Result<void> end_hosting(Engine& engine);
// None: the saved `gatewayId`.
Result<void> connect_gateway(Engine& engine, std::optional<std::string> gateway_id);
Result<void> leave_gateway(Engine& engine);
// Remembers a gateway of the list as the one to use; while connected (or trying to) it connects
// to it at once.
Result<void> select_gateway(Engine& engine, const std::string& gateway_id);
// Switches between sharing and using a gateway, ending what the old mode has on as Tailscale
// shows it or as wished. A stop Tailscale refuses fails the switch, which then changes nothing.
Result<void> set_mode(Engine& engine, Mode mode);
// Merges a patch from the settings page; returns the settings now stored. Takes no op_lock:
// only the settings lock around its final read-merge-save, so it never waits for a pass's tool
// run. A patch that may carry a switch to Tailscale first waits for an earlier such patch to
// be stored, so the tool's calls and the stored row follow the patches in the same order.
Result<Settings> apply_settings_patch(Engine& engine, const SettingsPatch& patch);

// "up", with the busy text "Turning on Tailscale…".
Result<void> bring_up(Engine& engine);
// Signs this computer out of Tailscale, waiting `limit` for the tool. The wishes to connect and
// to share end with it; a sign-out that failed leaves them as they were.
Result<void> sign_out(Engine& engine, std::chrono::seconds limit);
// Makes this account Tailscale's operator through the password prompt `pkexec`.
Result<void> allow_operator(Engine& engine, const std::filesystem::path& pkexec);

struct StartTailscale {
  // File name of the client's own tray program beside the tool; none where there is none.
  std::optional<std::string> tray_program;
  // Opens that program.
  std::function<Result<void>(const std::filesystem::path&)> open_file;
  // Starts Tailscale's service; without one the client is brought up.
  ServiceStarter* service_starter = nullptr;
};
// Opens the client's tray program, else starts Tailscale's service, and brings the client up
// where neither does. When the service did not start and the up fails too, the failure says why
// the service did not start, and the activity log has the manager's words.
Result<void> start_tailscale(Engine& engine, const StartTailscale& how);
// Why the service manager did not start Tailscale's service, as the user reads it.
std::string service_start_sentence(const ServiceStartFailure& failure);

struct SignIn {
  bool new_account = false;
  // How long to listen to the tool for its address before asking the status.
  std::chrono::milliseconds wait = std::chrono::seconds(20);
  // The same through the password prompt, which the user answers before the tool can print.
  std::chrono::milliseconds prompt_wait = kPasswordPromptTime;
  // The desktop's password prompt, through which another account's sign-in keeps the operator.
  std::filesystem::path pkexec = kPkexecPath;
  // Shows the sign-in address (an https: one) in the browser; whether it could.
  std::function<Result<void>(const std::string&)> open_address;
};
// Runs the tool's interactive sign-in and returns the address it gave, or none. The child keeps
// running until the next sign-in, and the Snapshot shows it under way (`signing_in`) until it
// ends or Tailscale shows it done; with the address where the browser could not be opened. A run
// that exits with an error before giving an address fails with the tool's sentence, which is
// also logged.
Result<std::optional<std::string>> sign_in(Engine& engine, const SignIn& how);

Result<void> advertise_exit_node(const std::filesystem::path& tool, const Settings& settings,
                                 const ChangeRights& rights = {});
Result<void> apply_exit_node(const std::filesystem::path& tool, const Peer& peer, bool allow_lan,
                             const ChangeRights& rights = {});

// ---- Tailscale view -------------------------------------------------------------------------

TailscaleInfo build_tailscale_info(const Status& status, int64_t now_unix_ms);
Device build_device(const Peer& peer);
void sort_devices(std::vector<Device>& devices);
std::vector<Device> build_devices(const Status& status);
// The peers build_devices makes its devices of, in its order. Point into `status`.
std::vector<const Peer*> device_peers(const Status& status);

}  // namespace tavilon
