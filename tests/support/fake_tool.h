// Test support around the fake `tailscale` program (tests/fakes/fake_tailscale.cc, whose
// opening comment describes the state file): the default tailnet, and a fixture that points the
// program at the fake and reads back what the fake saw and did.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test.h"

namespace tavilon::test {

using Json = nlohmann::ordered_json;

// One node of the default tailnet.
struct FakeNode {
  const char* id;
  const char* host_name;
  const char* ip;  // first (IPv4) address
};

// The default tailnet: this computer and four peers.
inline constexpr FakeNode kSelfNode{"nSelf1CNTRL", "workstation", "100.64.0.1"};
// Online exit node with a location (Frankfurt, Germany), reached over a relay.
inline constexpr FakeNode kOnlineGateway{"nGwOn1CNTRL", "gateway-frankfurt", "100.64.0.7"};
// Offline exit node (Lyon, France) with a LastSeen.
inline constexpr FakeNode kOfflineGateway{"nGwOff1CNTRL", "gateway-lyon", "100.64.0.8"};
// Online exit node reached directly, without a location.
inline constexpr FakeNode kDirectGateway{"nGwDir1CNTRL", "gateway-home", "100.64.0.10"};
// Online device that offers no exit node.
inline constexpr FakeNode kPlainDevice{"nLaptop1CNTRL", "laptop", "100.64.0.9"};

inline constexpr char kMagicDnsSuffix[] = "tailnet-fake.ts.net";
inline constexpr char kSignInUrl[] = "https://login.tailscale.test/a/0123456789ab";

// The state of a signed-in, running client of the default tailnet (no exit node in use, not
// advertising). Tests change it freely before handing it to FakeTool.
Json default_tailnet();

// A peer object for the state's "peers" list; the fake fills every key left out.
Json make_peer(const FakeNode& node, bool exit_node_option, bool online);

// One argument list of the call log.
using Call = std::vector<std::string>;

enum class SetEnv { kYes, kNo };

// A temporary folder holding a state file for the fake tool. With SetEnv::kYes (the default)
// the process environment names the fake in TAVILON_TAILSCALE and the state and log in
// FAKE_TAILSCALE_STATE / FAKE_TAILSCALE_LOG until destruction, when the previous values come
// back. Construct it before any thread that reads the environment starts.
class FakeTool {
 public:
  explicit FakeTool(Json state = default_tailnet(), SetEnv set_env = SetEnv::kYes);
  ~FakeTool();
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  // The fake executable as built.
  static std::filesystem::path fake_path();
  const std::filesystem::path& tool() const { return tool_; }
  const std::filesystem::path& state_path() const { return state_path_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  const TempDir& dir() const { return dir_; }

  // The test's copy of the state. Change it, then save(), which replaces the file (keeping
  // the fake's "calls" counts when the copy has none).
  Json& state() { return state_; }
  void save();
  // Saves `state` as the state (and keeps it as the test's copy).
  void save(Json state);
  // The state file as the fake left it (locked while read).
  Json read_state() const;
  // state() = read_state().
  void reload();

  // Merges `knobs` into state["commands"][command] of the file as it is now, and of the copy.
  // command: "status", "up", "set", "ping", "login", "logout", "version", "get", "netcheck",
  // "debug prefs", "syspolicy list"...
  void knob(std::string_view command, const Json& knobs);
  void clear_knobs(std::string_view command);

  // The peer of the test's copy with this ID; when missing, a new peer holding only the ID
  // (the fake fills in the rest).
  Json& peer(std::string_view id);

  // Every call so far, oldest first, as argument lists without the program name.
  std::vector<Call> calls() const;
  // The calls whose first argument is `command`.
  std::vector<Call> calls(std::string_view command) const;
  void clear_calls();

  // The environment a child should get to run the fake: the current environment with the
  // three variables set (for code that spawns with an explicit environment).
  std::vector<std::string> environment() const;

 private:
  TempDir dir_;
  std::filesystem::path tool_;
  std::filesystem::path state_path_;
  std::filesystem::path log_path_;
  Json state_;
  bool set_env_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace tavilon::test
