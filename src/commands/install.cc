// The install command: fetches the official installer and starts it, or opens the download
// page when it cannot. Linux has no single installer file: there the page is the whole step.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands/tailscale_commands.h"
#include "engine/engine.h"
#include "engine/periods.h"
#include "json/writer.h"

namespace tavilon {

namespace {

CommandReply open_download_page(Opener& opener, const TailscaleCommandOptions& options,
                                const std::string& why) {
  (void)opener.open_uri(options.download_page);
  return Error{
      fmt::format("Couldn't download Tailscale ({}). Opened the download page instead.", why)};
}

}  // namespace

CommandReply cmd_install_tailscale(Engine& engine, Opener& opener,
                                   const TailscaleCommandOptions& options) {
  if (!options.installer) {
    if (Result<void> opened = opener.open_uri(options.download_page); !opened) {
      return Error{opened.error()};
    }
    return std::string("null");
  }

  const Result<std::filesystem::path> saved = [&] {
    const BusyText busy(engine, "Downloading Tailscale…");
    return download_installer(*options.installer);
  }();
  if (!saved) return open_download_page(opener, options, saved.error());

  log_event(engine, "info",
            "Downloaded the official Tailscale installer. Follow its steps to finish.");
  if (Result<void> opened = opener.open_file(*saved); !opened) return Error{opened.error()};
  quiet_for(engine, periods::kQuietAfterInstall);
  return nlohmann::json(replace_invalid_utf8(saved->string())).dump();
}

}  // namespace tavilon
