/*
 * Drives the fake tailscale program from tests: default_tailnet builds a signed-in state as JSON,
 * and FakeTool writes it to a state file in its own temporary folder, optionally pointing three
 * environment variables at the fake, the state and the call log. Every touch of the state file or
 * log goes through with_locked_file, which holds an flock on a separate "<state>.lock" file. The
 * test edits its own copy, state_, pushes it with save or pulls the fake's version with reload,
 * while knob and clear_knobs change file and copy together.
 */
#include "support/fake_tool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavilon::test {
namespace {

// Same order as the values arrays in the constructor and environment(): the fake, the state, the
// log.
constexpr const char* kEnvNames[] = {"TAVILON_TAILSCALE", "FAKE_TAILSCALE_STATE",
                                     "FAKE_TAILSCALE_LOG"};

// Runs `fn` on the state file's text while holding the lock the fake takes ("<state>.lock").
// `fn` may replace the text; it is then written to a fresh file renamed over the state, as the
// fake writes, so no reader ever sees a partial file.
void with_locked_file(const std::filesystem::path& path, int lock,
                      const std::function<bool(std::string&)>& fn) {
  // The lock sits on its own file because the state is replaced by rename, which would swap out a
  // lock held on the state itself.
  const std::string lock_path = path.string() + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + lock_path + ": " + std::strerror(errno));
  while (::flock(fd, lock) != 0 && errno == EINTR) {
  }
  // When read_file gives nothing the text is empty, which parse_state turns into an empty object.
  std::string text = read_file(path).value_or("");
  if (fn(text)) {
    std::string tmp = path.string() + ".XXXXXX";
    // The temporary file sits beside the state so the rename stays on one file system.
    const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    bool whole = out >= 0;
    // Loops over short writes; a zero-byte write counts as failure so the loop cannot spin.
    for (size_t done = 0; whole && done < text.size();) {
      const ssize_t n = ::write(out, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      whole = n > 0;
      if (whole) done += static_cast<size_t>(n);
    }
    // mkostemp creates the file 0600; it is given 0644 before it replaces the state.
    whole = whole && ::fchmod(out, 0644) == 0;
    if (out >= 0 && ::close(out) != 0) whole = false;
    // On failure the temporary file is removed and the lock closed before throwing; the old state
    // stays.
    if (!whole || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      ::close(fd);
      throw std::runtime_error("cannot replace " + path.string());
    }
  }
  ::close(fd);
}

// An empty file is an empty state; text that is not JSON gives null.
Json parse_state(const std::string& text) {
  // Whitespace-only text, such as a freshly created file, counts as an empty object.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  // With exceptions off, bad JSON yields a discarded value, returned here as null.
  Json state = Json::parse(text, nullptr, false);
  return state.is_discarded() ? Json() : state;
}

std::string dump_state(const Json& state) { return state.dump(2) + "\n"; }

void merge_into(Json& target, const Json& more) {
  // A non-object target becomes an empty object first; the merge is shallow, so a key in `more`
  // replaces the whole nested value.
  if (!target.is_object()) target = Json::object();
  for (const auto& [key, value] : more.items()) target[key] = value;
}

std::string peer_v6(const char* ipv4) {
  const std::string ip(ipv4);
  return "fd7a:115c:a1e0::" + ip.substr(ip.rfind('.') + 1);
}

}  // namespace

Json make_peer(const FakeNode& node, bool exit_node_option, bool online) {
  Json peer = Json::object();
  peer["ID"] = node.id;
  peer["HostName"] = node.host_name;
  peer["TailscaleIPs"] = Json::array({node.ip, peer_v6(node.ip)});
  peer["Online"] = online;
  peer["ExitNodeOption"] = exit_node_option;
  return peer;
}

Json default_tailnet() {
  Json self = make_peer(kSelfNode, false, true);
  self.erase("ExitNodeOption");
  self.erase("Online");
  self["OS"] = "linux";
  self["UserID"] = 123;

  Json online = make_peer(kOnlineGateway, true, true);
  online["OS"] = "linux";
  online["Relay"] = "fra";
  online["Location"] = {{"Country", "Germany"}, {"CountryCode", "DE"}, {"City", "Frankfurt"},
                        {"CityCode", "FRA"},    {"Latitude", 50.11},   {"Longitude", 8.68},
                        {"Priority", 100}};
  online["fake_ping"] = {{"via", "DERP(fra)"}, {"latency", "34ms"}};

  Json offline = make_peer(kOfflineGateway, true, false);
  offline["OS"] = "windows";
  offline["LastSeen"] = "2026-01-05T08:30:00Z";
  offline["Location"] = {{"Country", "France"}, {"CountryCode", "FR"}, {"City", "Lyon"}};

  Json direct = make_peer(kDirectGateway, true, true);
  direct["OS"] = "linux";
  direct["CurAddr"] = "192.168.1.30:41641";
  direct["fake_ping"] = {{"via", "192.168.1.30:41641"}, {"latency", "1.5ms"}};

  Json laptop = make_peer(kPlainDevice, false, true);
  laptop["OS"] = "macOS";

  Json state = Json::object();
  state["backend_state"] = "Running";
  state["auth_url"] = "";
  state["login_url"] = kSignInUrl;
  state["login_stream"] = "stderr";
  state["version"] = "1.76.6";
  state["version_long"] = "1.76.6-t8a1b2c3d4-g5e6f7a8b9";
  state["magic_dns_suffix"] = kMagicDnsSuffix;
  state["self"] = self;
  state["peers"] = Json::array({online, offline, direct, laptop});
  state["exit_node"] = "";
  state["prefs"] = {{"advertise-exit-node", false},
                    {"exit-node-allow-lan-access", false},
                    {"accept-dns", true},
                    {"shields-up", false},
                    {"unattended", false}};
  state["commands"] = Json::object();
  return state;
}

// dir_ is declared first, so it exists before the paths built from it are initialized.
FakeTool::FakeTool(Json state, SetEnv set_env)
    : tool_(fake_path()),
      state_path_(dir_.file("state.json")),
      log_path_(dir_.file("calls.log")),
      set_env_(set_env == SetEnv::kYes) {
  save(std::move(state));
  if (!set_env_) return;
  const std::string values[] = {tool_.string(), state_path_.string(), log_path_.string()};
  for (size_t i = 0; i < std::size(kEnvNames); ++i) {
    const char* old = std::getenv(kEnvNames[i]);
    // An unset variable is kept as nullopt so the destructor unsets it again.
    saved_env_.emplace_back(kEnvNames[i], old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(kEnvNames[i], values[i].c_str(), 1);
  }
}

FakeTool::~FakeTool() {
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

std::filesystem::path FakeTool::fake_path() { return TAVILON_FAKE_TAILSCALE; }

void FakeTool::save() {
  // Works on a copy so carrying over "calls" leaves the test's copy unchanged.
  with_locked_file(state_path_, LOCK_EX, [&](std::string& text) {
    // Keep the fake's call counts, which "times" knobs go by, unless the copy sets its own.
    Json state = state_;
    if (!state.contains("calls")) {
      const Json old = parse_state(text);
      if (old.contains("calls")) state["calls"] = old["calls"];
    }
    text = dump_state(state);
    return true;
  });
}

void FakeTool::save(Json state) {
  state_ = std::move(state);
  save();
}

Json FakeTool::read_state() const {
  Json state;
  // A shared lock lets readers overlap but excludes a writer; returning false leaves the file
  // untouched.
  with_locked_file(state_path_, LOCK_SH, [&](std::string& text) {
    state = parse_state(text);
    return false;
  });
  return state;
}

void FakeTool::reload() { state_ = read_state(); }

// Merges into the file as it is now rather than writing state_, so changes the fake made since the
// last save survive; the same merge on the copy keeps both in step.
void FakeTool::knob(std::string_view command, const Json& knobs) {
  const std::string key(command);
  with_locked_file(state_path_, LOCK_EX, [&](std::string& text) {
    Json state = parse_state(text);
    merge_into(state["commands"][key], knobs);
    text = dump_state(state);
    return true;
  });
  merge_into(state_["commands"][key], knobs);
}

void FakeTool::clear_knobs(std::string_view command) {
  const std::string key(command);
  with_locked_file(state_path_, LOCK_EX, [&](std::string& text) {
    Json state = parse_state(text);
    if (state.contains("commands") && state["commands"].is_object()) state["commands"].erase(key);
    text = dump_state(state);
    return true;
  });
  if (state_.contains("commands") && state_["commands"].is_object()) state_["commands"].erase(key);
}

// Changes only the test's copy; save() must follow for the fake to see them.
Json& FakeTool::peer(std::string_view id) {
  Json& peers = state_["peers"];
  if (!peers.is_array()) peers = Json::array();
  for (auto& p : peers)
    if (p.is_object() && p.contains("ID") && p["ID"] == id) return p;
  peers.push_back({{"ID", std::string(id)}});
  return peers.back();
}

std::vector<Call> FakeTool::calls() const {
  std::vector<Call> out;
  std::string text;
  // The fake appends under the state lock; reading under it sees whole lines only.
  with_locked_file(state_path_, LOCK_SH, [&](std::string&) {
    text = read_file(log_path_).value_or("");
    return false;
  });
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Each non-empty line must be a JSON array of strings; a malformed line makes parse throw.
    out.push_back(Json::parse(line).get<Call>());
  }
  return out;
}

std::vector<Call> FakeTool::calls(std::string_view command) const {
  std::vector<Call> out;
  for (auto& call : calls())
    if (!call.empty() && call[0] == command) out.push_back(std::move(call));
  return out;
}

void FakeTool::clear_calls() {
  with_locked_file(state_path_, LOCK_EX, [&](std::string&) {
    // The temporary stream truncates the log, creating it if missing, and closes at the end of the
    // statement.
    std::ofstream(log_path_, std::ios::trunc);
    return false;
  });
}

// Uses this fixture's paths whatever set_env_ says, so it also serves SetEnv::kNo.
std::vector<std::string> FakeTool::environment() const {
  const std::string values[] = {tool_.string(), state_path_.string(), log_path_.string()};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const char* name : kEnvNames) {
      // Matching the name plus "=" keeps a longer name such as TAVILON_TAILSCALE_X from being
      // dropped.
      const std::string prefix = std::string(name) + "=";
      if (entry.substr(0, prefix.size()) == prefix) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (size_t i = 0; i < std::size(kEnvNames); ++i)
    env.push_back(std::string(kEnvNames[i]) + "=" + values[i]);
  return env;
}

}  // namespace tavilon::test
