// An Engine on the fake tool with the Tailscale commands bound to a recording opener, called
// through the real dispatcher.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/call_command.h"
#include "commands/dispatcher.h"
#include "commands/tailscale_commands.h"
#include "engine/fixture.h"

namespace tavilon::test {

class RecordingOpener final : public Opener {
 public:
  Result<void> open_uri(const std::string& uri) override {
    std::lock_guard<std::mutex> lock(mu_);
    uris_.push_back(uri);
    return uri_result_;
  }
  Result<void> open_file(const std::filesystem::path& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    files_.push_back(path);
    return file_result_;
  }

  std::vector<std::string> uris() {
    std::lock_guard<std::mutex> lock(mu_);
    return uris_;
  }
  std::vector<std::filesystem::path> files() {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
  }
  void fail_files(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    file_result_ = Error{std::move(text)};
  }
  void fail_uris(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    uri_result_ = Error{std::move(text)};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> uris_;
  std::vector<std::filesystem::path> files_;
  Result<void> uri_result_;
  Result<void> file_result_;
};

inline constexpr char kBusyNone[] = "<none>";

class TailscaleCommandsTest : public EngineFixture {
 protected:
  explicit TailscaleCommandsTest(Json state = default_tailnet()) : EngineFixture(std::move(state)) {
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
  }
  ~TailscaleCommandsTest() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
  }

  // The reply's JSON text, or "!" and the failure's sentence.
  std::string call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext commands;
    commands.opener = opener;
    commands.tailscale = options;
    return test::call_command(commands, engine.get(), name, std::move(args));
  }

  // Every busy text published so far, kBusyNone for a cleared one.
  std::vector<std::string> busy_texts() {
    std::vector<std::string> out;
    for (const Snapshot& s : shell->trays()) out.push_back(s.busy.value_or(kBusyNone));
    return out;
  }
  // How long the quiet window lasts from now; none when none was opened.
  std::optional<std::chrono::seconds> quiet_left() {
    const std::optional<Instant> until = engine->memory.quiet_until();
    if (!until) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*until - clock->monotonic());
  }
  // The tool this process finds from now on: `path`, which need not exist, and nothing on
  // PATH.
  void use_tool(const std::filesystem::path& path) {
    ::setenv("TAVILON_TAILSCALE", path.c_str(), 1);
    ::setenv("PATH", dir.path().c_str(), 1);
    MutexLock lock(engine->tailscale_path_cache.mutex);
    engine->tailscale_path_cache.path.reset();
  }
  // No tool anywhere; false on a machine that has a real one installed.
  [[nodiscard]] bool remove_tool() {
    use_tool(dir.file("no-such-tailscale"));
    return !find_tailscale_exe();
  }
  // A runnable file that is no program: starting it fails.
  std::filesystem::path broken_tool() {
    const std::filesystem::path path = dir.write("broken-tailscale",
                                                 "\x7f"
                                                 "ELF garbage");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  TailscaleCommandOptions options;

 private:
  std::optional<std::string> saved_path_;
};

}  // namespace tavilon::test
