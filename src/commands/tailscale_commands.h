// The commands that set up and repair the local Tailscale client: bring it up, start it, sign
// in and out, and fetch its installer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "commands/download.h"
#include "commands/opener.h"
#include "platform/service_starter.h"
#include "tailscale/cli_ops.h"

namespace tavilon {

inline constexpr std::string_view kDownloadPageUrl = "https://tailscale.com/download";

struct TailscaleCommandOptions {
  // How long sign-in listens to the tool for its address before asking the status.
  std::chrono::milliseconds signin_wait = std::chrono::seconds(20);
  // The same through the password prompt, which the user answers before the tool can print.
  std::chrono::milliseconds signin_prompt_wait = kPasswordPromptTime;
  // How long sign-out waits for the tool.
  std::chrono::seconds signout_limit = std::chrono::seconds(20);
  // File name of the client's own tray program beside the tool. Linux has none, so starting
  // the client brings it up.
  std::optional<std::string> tray_program;
  // Linux starts Tailscale's service instead; without a manager the client is brought up.
  std::shared_ptr<ServiceStarter> service_starter;
  // The desktop's password prompt, through which this account becomes Tailscale's operator.
  std::filesystem::path pkexec = kPkexecPath;
  // The platform's official installer. Linux has no single installer file, so installing
  // opens the download page.
  std::optional<InstallerDownload> installer;
  std::string download_page = std::string(kDownloadPageUrl);
};

CommandReply cmd_tailscale_up(Engine& engine);
CommandReply cmd_start_tailscale(Engine& engine, Opener& opener,
                                 const TailscaleCommandOptions& options);
// Replies with the sign-in address as a JSON string, or null when none was found.
CommandReply cmd_sign_in(Engine& engine, Opener& opener, bool new_account,
                         const TailscaleCommandOptions& options);
CommandReply cmd_sign_out(Engine& engine, const TailscaleCommandOptions& options);
// Replies with the saved installer's path as a JSON string once it has been started, or null
// once the download page is open where there is no installer file.
CommandReply cmd_install_tailscale(Engine& engine, Opener& opener,
                                   const TailscaleCommandOptions& options);
CommandReply cmd_allow_operator(Engine& engine, const TailscaleCommandOptions& options);

}  // namespace tavilon
