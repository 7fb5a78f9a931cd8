#include "app/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "app/desktop_shell.h"
#include "app/no_tray.h"
#include "app/services.h"
#include "app/switches.h"
#include "assets/assets.h"
#include "commands/dispatcher.h"
#include "commands/table.h"
#include "engine/engine.h"
#include "locks/arrival_order.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "platform/keep_awake.h"
#include "platform/runtime_dir.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "selftest/entry.h"
#include "store/store.h"
#include "tailscale/child.h"
#include "tailscale/runner.h"
#include "tray/actions.h"
#include "tray/tray.h"

namespace tavilon {

namespace {

// How long the quit waits for the children it ends: a killed child is gone in moments, and
// the quit must end within its grace, before a further signal would cut it short.
constexpr std::chrono::milliseconds kChildrenEnd{1000};
static_assert(kChildrenEnd < kQuitGrace);

constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self' ipc: tavilon://app";

// Everything the running program holds; lives until the process ends.
struct App {
  ApiClientOptions api;
  std::string ip_info_base;  // a test's own public-address service, asked for both lookups
  SystemAccess system;
  std::optional<Account> account;  // none: the account the process runs as
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<DesktopShell> shell;
  CommandContext commands;
  // The page's operations and the tray's toggle go one at a time, in the order they arrive.
  ArrivalOrder operations;
  DispatchContext dispatch;
  std::atomic<std::shared_ptr<Engine>> engine;  // set by setup; read by commands from any thread
  std::unique_ptr<SingleInstance> instance;
  NoTrayNotices no_tray;  // main thread
};

std::shared_ptr<Engine> current_engine(App& app) { return app.engine.load(); }

CommandCall to_command_call(PageCall call) {
  CommandCall out;
  out.name = std::move(call.name);
  if (call.bytes) {
    out.payload = BytesPayload{std::move(*call.bytes)};
  } else {
    out.payload = JsonPayload{call.payload_json.value_or("null")};
  }
  out.reply = std::move(call.reply);
  return out;
}

// The database and the engine: nothing of the desktop here, so it runs beside the making of the
// tray.
Result<std::shared_ptr<Engine>> open_engine(App& app) {
  auto data_dir = app_data_dir();
  if (!data_dir.ok()) return Error{data_dir.error() + ". Set HOME, then start Tavilon again."};
  if (std::error_code error; !std::filesystem::create_directories(*data_dir, error) && error) {
    return Error{fmt::format(
        "Tavilon can't make its data folder at {} ({}). Check that the folders above it are this "
        "account's, then start Tavilon again.",
        *data_dir, error.message())};
  }
  auto store = open_store(*data_dir + "/tavilon.db");
  if (!store.ok()) return Error{store.error()};

  const Account account = app.account.value_or(this_account());
  EngineParts parts;
  parts.store = std::move(*store);
  parts.shell = std::shared_ptr<Shell>(app.shell.get(), [](Shell*) {});
  parts.clock = make_system_clock();
  PublicIpSources public_ip;
  if (!app.ip_info_base.empty()) public_ip.info_base = public_ip.trace_base = app.ip_info_base;
  parts.services = make_program_services(app.api, std::move(public_ip));
  parts.keep_awake = make_logind_keep_awake();
  parts.desktop = password_prompt_facts(app.system, account);
  parts.account = account;
  return build_engine(std::move(parts));
}

// Off the main loop: the notification service may be slow to answer.
void show_notice(App* app, std::optional<NoTrayNotice> notice) {
  if (!notice) return;
  std::thread([app, notice = *notice] {
    if (!notice.opens_window) {
      (void)app->desktop->notify(notice.title, notice.body);
      return;
    }
    auto id = app->desktop->notify_with_action(
        notice.title, notice.body, {"Open Tavilon", [app] { app->desktop->show_main_window(); }});
    if (!id.ok()) return;
    // Whether a tray host came meanwhile is known on the main loop.
    app->desktop->post([app, notice, id = *id] {
      if (auto stale = app->no_tray.notice_shown(notice, id)) {
        app->desktop->withdraw_notification(*stale);
      }
    });
  }).detach();
}

StatusIconOptions tray_icon(App* app, bool test_build) {
  StatusIconOptions icon;
  icon.id = "tavilon";
  icon.title = "Tavilon";
  for (const TrayMenuItem& item : tray_menu()) {
    icon.menu.push_back({item.id ? item.id : "", item.text ? item.text : "", item.enabled});
  }
  icon.icon = tray_icon_images(TrayLook::kOff);
  icon.secondary_item = kTrayOpen;
  icon.test_build = test_build;
  // The menu answers only once the main loop runs, after setup has set the engine.
  icon.on_menu = [app](const std::string& id) {
    if (id == kTrayQuit) {
      app->desktop->quit(0);
    } else {
      on_menu_event(current_engine(*app), id, app->operations);
    }
  };
  // Answers come from the main loop, after setup has set the engine.
  icon.on_tray_shown = [app](bool shown) {
    if (auto engine = current_engine(*app)) {
      publish(*engine, [shown](Snapshot& s) { s.desktop.tray_shown = shown; });
    }
    const NoTrayStep step = app->no_tray.tray_shown(shown);
    show_notice(app, step.show);
    if (step.withdraw) app->desktop->withdraw_notification(*step.withdraw);
  };
  return icon;
}

// The database, the engine, the tray and the first snapshot; the window comes after. The
// database is read while the tray goes onto the session bus. The keyring answers when it
// answers: the main thread never waits for it, so a quit asked for meanwhile is not held up.
// The tray shows "Starting…" and the page waits until the monitor's first pass has looked for
// the tool, so nothing says Tailscale is missing before that.
Result<void> setup(App& app, bool test_build) {
  Result<std::shared_ptr<Engine>> engine = Error{""};
  std::thread opener([&] { engine = open_engine(app); });
  auto icon = app.desktop->create_status_icon(tray_icon(&app, test_build));
  opener.join();
  if (!engine.ok()) return Error{engine.error()};
  if (!icon.ok()) return Error{icon.error()};
  app.engine.store(*engine);
  ask_for_api_key(*engine);
  app.shell->attach_tray(
      std::make_shared<TrayItems>(std::make_shared<DesktopTrayView>(*app.desktop)));

  spawn_monitor(*engine);
  auto autostart = app.shell->autostart_enabled();
  publish_first_snapshot(**engine, autostart.ok() && *autostart);
  return {};
}

// Also where a desktop user sees it: started from the menu or at login, nobody reads the
// standard error. The notification is sent before the process ends.
void print_setup_failure(App& app, const std::string& error) {
  std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
  std::fflush(stderr);
  (void)app.desktop->notify("Tavilon couldn't start", error);
}

WindowOptions main_window(App* app, bool automation) {
  WindowOptions window;
  window.content_security_policy = kContentSecurityPolicy;
  window.automation = automation;
  window.load_page = [](std::string_view path) -> std::optional<PageFile> {
    auto asset = find_asset(path);
    if (!asset) return std::nullopt;
    return PageFile{std::move(asset->mime), std::move(asset->body)};
  };
  window.on_command = [app](PageCall call) {
    const std::string name = call.name;
    auto reply = call.reply;
    if (!dispatch_command(app->dispatch, to_command_call(std::move(call)))) {
      reply(Error{command_not_found_text(name)});
    }
  };
  // Made late, after hours in the tray perhaps: the program stays there and says why.
  window.on_create_failed = [app, logged = false](const std::string& error) mutable {
    const std::string text = fmt::format("Couldn't open the Tavilon window: {}", error);
    if (!logged) {
      logged = true;
      std::fprintf(stderr, "tavilon: %s\n", text.c_str());
      if (auto engine = current_engine(*app)) log_event(*engine, "error", text);
    }
    // Off the main loop: the notification service may be slow to answer.
    std::thread([app, text] { (void)app->desktop->notify("Tavilon", text); }).detach();
  };
  window.on_closed = [app] { show_notice(app, app->no_tray.window_closed()); };
  return window;
}

}  // namespace

int run(int argc, char** argv, bool automation_allowed) {
  set_heap_rules();
  // Nothing we were started with is handed on: neither to the tool and our helper, nor to the
  // web view's processes, which WebKit starts.
  close_inherited_on_exec();
  std::vector<std::string> args(argv, argv + argc);
  const Switches switches = read_switches(args);
  if (switches.self_test) return self_test_main(switches.report_path);

  // Switches of the test build only: WebDriver, an administration API and a public-address
  // service of the test's own, and stand-ins for systemd, the password prompt and a user who is
  // not root.
  App* app = new App();  // never freed: the process ends from inside the loop's aftermath
  bool automation = false;
  for (const std::string& a : args) {
    if (!automation_allowed) break;
    automation |= a == "--automation";
    if (a.starts_with("--api-base=")) app->api.base_address = a.substr(11);
    if (a.starts_with("--ip-info-base=")) app->ip_info_base = a.substr(15);
    if (a.starts_with("--api-ca=")) {
      std::ifstream in(a.substr(9));
      app->api.extra_ca_pem.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (a.starts_with("--systemd-bus=")) app->system.systemd_bus = a.substr(14);
    if (a.starts_with("--pkexec=")) app->system.pkexec = a.substr(9);
    if (a.starts_with("--account=")) app->account = Account{a.substr(10), false};
  }

  // A second launch hands over before it opens a window, a tray or the database; one that
  // cannot hand over, or cannot tell whether Tavilon runs, ends: never a second monitor.
  auto dir = runtime_dir();
  if (!dir.ok()) {
    std::fprintf(stderr, "tavilon: can't tell whether Tavilon is already running: %s\n",
                 dir.error().c_str());
    return 1;
  }
  auto claim = claim_single_instance(*dir, args, activation_from_environment());
  if (!claim.ok()) {
    std::fprintf(stderr, "tavilon: %s\n", claim.error().c_str());
    return 1;
  }
  if (claim->handed_over) return 0;
  app->instance = std::move(claim->primary);
  app->no_tray = NoTrayNotices(switches.start_hidden);

  auto desktop = open_desktop(argc, argv);
  if (!desktop.ok()) {
    std::fprintf(stderr, "error while building Tavilon: %s\n", desktop.error().c_str());
    return 101;
  }
  app->desktop = std::move(*desktop);
  app->shell = std::make_unique<DesktopShell>(*app->desktop, Autostart::for_this_program());
  app->commands = make_command_context(*app->shell, app->api, app->system);
  app->dispatch.commands = &app->commands;
  app->dispatch.engine = [app]() { return current_engine(*app).get(); };
  app->dispatch.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  app->dispatch.operations = &app->operations;
  // Logging out, Ctrl+C or a closed terminal end the program as the tray's Quit does. A quit
  // that hangs and is cut short by a further signal still ends the children: none is left to
  // init.
  quit_on_termination_signals([app] { app->desktop->quit(0); },
                              [] { end_all_children(kChildrenEnd); });

  // The monitor starts before the web view exists: loading WebKit and making the view take
  // longer than all the rest of the start, and the first pass's answer is the page's first
  // snapshot.
  if (auto ready = setup(*app, automation_allowed); !ready.ok()) {
    print_setup_failure(*app, ready.error());
    return 101;
  }
  // A start in the tray makes the window when it is first shown; WebDriver drives the view
  // from the start.
  WindowOptions window = main_window(app, automation);
  window.create_when_shown = switches.start_hidden && !automation;
  if (auto made = app->desktop->create_main_window(std::move(window)); !made.ok()) {
    print_setup_failure(*app, made.error());
    std::fflush(nullptr);
    end_all_children(kChildrenEnd);
    _exit(101);  // the monitor runs already
  }
  if (!switches.start_hidden) app->desktop->show_main_window();
  if (app->instance) {
    Desktop* d = app->desktop.get();
    app->instance->listen(
        [d](SecondLaunch launch) { d->present_main_window(std::move(launch.activation)); });
  }

  const int code = app->desktop->run();
  // The tool's runs and the helper's, hanging or not, end with us: none is left to init.
  end_all_children(kChildrenEnd);
  if (auto engine = current_engine(*app)) store_event(*engine, "info", "Tavilon quit.");
  std::fflush(nullptr);
  // Threads of the monitor and of commands may still run; end without tearing down under them.
  _exit(code);
}

}  // namespace tavilon
