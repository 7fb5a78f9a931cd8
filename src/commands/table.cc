/*
 * Holds the dispatcher's table of commands and builds the context their bodies use. Each row gives
 * a command's name, its kind, a flag, its argument specs with any defaults, and a lambda. The
 * lambda reads the parsed arguments by position and calls the matching cmd_ function with the
 * Engine and the parts of the CommandContext it needs. The flag is false only for quit and
 * hide_window, the two rows whose bodies never touch the Engine pointer. command_rows exposes the
 * table, make_command_context assembles the context once, and password_prompt_facts supplies what
 * the snapshot says about the password prompt.
 */
#include "commands/table.h"

#include "commands/diagnostics_command.h"
#include "commands/engine_commands.h"
#include "commands/quick.h"
#include "tailscale/errors.h"
#include "tailscale/runner.h"

namespace tavilon {

namespace {

using K = ArgKind;
using Ctx = const CommandContext&;
using A = const CommandArgs&;
// The dispatcher chooses how to run a row from its kind. Quick rows here only call functions from
// quick.h, while task and operation rows call the longer Tailscale, API and diagnostics commands.
constexpr CommandKind kQuick = CommandKind::kQuick;
constexpr CommandKind kTask = CommandKind::kTask;
constexpr CommandKind kOperation = CommandKind::kOperation;

// One row per command. A new command is its cmd_ function and one row here.
constexpr CommandRow kRows[] = {
    {"quit", kQuick, false, {}, [](Ctx c, Engine*, A) { return cmd_quit(*c.desktop); }},
    {"hide_window",
     kQuick,
     false,
     {},
     [](Ctx c, Engine*, A) { return cmd_hide_window(*c.desktop); }},
    {"refresh", kQuick, true, {}, [](Ctx, Engine* e, A) { return cmd_refresh(*e); }},
    {"get_snapshot", kQuick, true, {}, [](Ctx, Engine* e, A) { return cmd_get_snapshot(*e); }},
    {"get_events",
     kQuick,
     true,
     {{{"limit", K::kI64Or, kDefaultEventLimit}}},
     [](Ctx, Engine* e, A a) { return cmd_get_events(*e, a.get<int64_t>(0)); }},
    {"export_logs",
     kQuick,
     true,
     {{{"path", K::kString}}},
     [](Ctx, Engine* e, A a) { return cmd_export_logs(*e, a.get<std::string>(0)); }},
    {"clear_events", kQuick, true, {}, [](Ctx, Engine* e, A) { return cmd_clear_events(*e); }},
    {"set_autostart",
     kQuick,
     true,
     {{{"enabled", K::kBool}}},
     [](Ctx c, Engine* e, A a) { return cmd_set_autostart(*e, *c.desktop, a.get<bool>(0)); }},
    // A task: the keyring may hold its removal for as long as an unlock prompt stays open.
    {"clear_api_key",
     kTask,
     true,
     {},
     [](Ctx c, Engine* e, A) { return cmd_clear_api_key(*e, c.api); }},
    {"set_mode",
     kOperation,
     true,
     {{{"mode", K::kMode}}},
     [](Ctx, Engine* e, A a) { return cmd_set_mode(*e, a.get<Mode>(0)); }},
    {"connect",
     kOperation,
     true,
     {{{"gatewayId", K::kOptionalString}}},
     [](Ctx, Engine* e, A a) { return cmd_connect(*e, a.get<std::optional<std::string>>(0)); }},
    {"disconnect", kOperation, true, {}, [](Ctx, Engine* e, A) { return cmd_disconnect(*e); }},
    {"select_gateway",
     kOperation,
     true,
     {{{"gatewayId", K::kString}}},
     [](Ctx, Engine* e, A a) { return cmd_select_gateway(*e, a.get<std::string>(0)); }},
    {"start_hosting",
     kOperation,
     true,
     {},
     [](Ctx, Engine* e, A) { return cmd_start_hosting(*e); }},
    {"stop_hosting", kOperation, true, {}, [](Ctx, Engine* e, A) { return cmd_stop_hosting(*e); }},
    {"update_settings",
     kTask,
     true,
     {{{"patch", K::kValue}}},
     [](Ctx, Engine* e, A a) { return cmd_update_settings(*e, a.get<std::string>(0)); }},
    {"tailscale_up", kTask, true, {}, [](Ctx, Engine* e, A) { return cmd_tailscale_up(*e); }},
    {"sign_in",
     kTask,
     true,
     {{{"newAccount", K::kBoolOr, false}}},
     [](Ctx c, Engine* e, A a) { return cmd_sign_in(*e, *c.opener, a.get<bool>(0), c.tailscale); }},
    {"sign_out",
     kOperation,
     true,
     {},
     [](Ctx c, Engine* e, A) { return cmd_sign_out(*e, c.tailscale); }},
    {"start_tailscale",
     kTask,
     true,
     {},
     [](Ctx c, Engine* e, A) { return cmd_start_tailscale(*e, *c.opener, c.tailscale); }},
    {"install_tailscale",
     kTask,
     true,
     {},
     [](Ctx c, Engine* e, A) { return cmd_install_tailscale(*e, *c.opener, c.tailscale); }},
    {"allow_operator",
     kTask,
     true,
     {},
     [](Ctx c, Engine* e, A) { return cmd_allow_operator(*e, c.tailscale); }},
    {"run_diagnostics",
     kTask,
     true,
     {},
     [](Ctx c, Engine* e, A) {
       // The braces value-initialize the third parameter. The prompt's path comes from the shared
       // Tailscale options, the same one that sign-in and allow_operator use.
       return cmd_run_diagnostics(*e, *c.desktop, {}, c.tailscale.pkexec);
     }},
    {"set_api_key",
     kTask,
     true,
     {{{"key", K::kString}}},
     [](Ctx c, Engine* e, A a) { return cmd_set_api_key(*e, c.api, a.get<std::string>(0)); }},
    {"admin_devices",
     kTask,
     true,
     {},
     [](Ctx c, Engine* e, A) { return cmd_admin_devices(*e, c.api); }},
    {"device_action",
     kTask,
     true,
     {{{"nodeId", K::kString}, {"action", K::kString}}},
     [](Ctx c, Engine* e, A a) {
       // Arguments are read by their index in the row's spec: 0 is nodeId and 1 is action.
       // Reordering the spec means changing these indices too.
       return cmd_device_action(*e, c.api, a.get<std::string>(0), a.get<std::string>(1));
     }},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run, and the rows keep the order
// in which they are written.
std::span<const CommandRow> command_rows() { return kRows; }

// The operator command is filled for every account. The login command is left unset for root, so
// the snapshot offers it only to other accounts.
DesktopInfo password_prompt_facts(const SystemAccess& system, const Account& account) {
  DesktopInfo facts;
  // The prompt counts as available only when the configured pkexec path is a runnable file. Its
  // absence is what pushes sign-in with another account to the terminal command.
  facts.password_prompt = is_runnable_file(system.pkexec);
  facts.operator_command = operator_command(account.login);
  if (!account.root) facts.login_command = operator_login_command(account.login);
  return facts;
}

CommandContext make_command_context(DesktopControls& desktop, ApiClientOptions api,
                                    SystemAccess system) {
  // Of the Tailscale options, only the service starter and pkexec are set here. The others keep
  // their defaults, such as the 20-second sign-in and sign-out waits and no tray program or
  // installer.
  CommandContext context;
  context.desktop = &desktop;
  // The opener comes from the same desktop that the pointer above refers to, so both depend on the
  // caller's object.
  context.opener = opener_for(desktop);
  context.tailscale.service_starter = make_systemd_starter(system.systemd_bus);
  context.tailscale.pkexec = system.pkexec;
  // Each context gets a new credential store, paired with the API options moved in from the
  // caller.
  context.api = ApiAccess{new_system_credential_store(), std::move(api)};
  return context;
}

}  // namespace tavilon
