#include "commands/table.h"

#include "commands/api_commands.h"
#include "commands/diagnostics_command.h"
#include "commands/engine_commands.h"
#include "commands/quick.h"
#include "commands/tailscale_commands.h"
#include "tailscale/errors.h"
#include "tailscale/runner.h"

namespace tavilon {

DesktopInfo password_prompt_facts(const SystemAccess& system, const Account& account) {
  DesktopInfo facts;
  facts.password_prompt = is_runnable_file(system.pkexec);
  facts.operator_command = operator_command(account.login);
  return facts;
}

CommandHandlers make_command_handlers(DesktopControls& desktop, ApiClientOptions api,
                                      SystemAccess system) {
  CommandHandlers h;
  h.quit = [&desktop] { return cmd_quit(desktop); };
  h.hide_window = [&desktop] { return cmd_hide_window(desktop); };
  h.refresh = cmd_refresh;
  h.get_snapshot = cmd_get_snapshot;
  h.get_events = cmd_get_events;
  h.export_logs = cmd_export_logs;
  h.clear_events = cmd_clear_events;
  h.set_autostart = [&desktop](Engine& e, bool on) { return cmd_set_autostart(e, desktop, on); };

  h.set_mode = cmd_set_mode;
  h.connect = cmd_connect;
  h.disconnect = cmd_disconnect;
  h.select_gateway = cmd_select_gateway;
  h.start_hosting = cmd_start_hosting;
  h.stop_hosting = cmd_stop_hosting;
  h.update_settings = cmd_update_settings;

  TailscaleCommandOptions tailscale;
  tailscale.service_starter = make_systemd_starter(system.systemd_bus);
  tailscale.pkexec = system.pkexec;
  bind_tailscale_commands(h, opener_for(desktop), tailscale);
  h.run_diagnostics = [&desktop, pkexec = system.pkexec](Engine& e) {
    return cmd_run_diagnostics(e, desktop, {}, pkexec);
  };
  bind_api_commands(h, ApiAccess{new_system_credential_store(), std::move(api)});
  return h;
}

}  // namespace tavilon
