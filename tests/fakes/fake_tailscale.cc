// fake_tailscale: plays the `tailscale` command-line tool for tests.
//
// ENVIRONMENT
//   FAKE_TAILSCALE_STATE  the JSON state file (required; a missing file reads as {}).
//   FAKE_TAILSCALE_LOG    the call log; default: the state path with ".log" appended.
//   FAKE_TAILSCALE_CALLER the account that runs the call as the daemon sees it ("root" for
//                         root); default: the effective user. Only "operator_only" and the
//                         "new_profile" knob ask.
//
// Every call appends one line to the log, a JSON array of its arguments (program name left
// out), before anything else happens, so calls that hang or fail are logged too. Each call
// reads, changes and replaces the state under an flock on "<state>.lock" (see LockedState);
// concurrent calls serialise.
//
// COMMANDS (output forms follow the real tool)
//   status [--json] [--peers=false] [--self=true]  the tailnet; plain text without --json
//   version                               version, then commit lines
//   get --json                            the "prefs" object (kebab-case keys)
//   debug prefs                           the same preferences with the daemon's PascalCase keys
//   syspolicy list --json                 the "syspolicy" object
//   netcheck --format=json                the "netcheck" object on one line
//   ping [--c N] [--until-direct=B] [--timeout D] [--verbose] <ip or name>
//                                         "pong from NAME (IP) via VIA in LATENCY"; an
//                                         offline peer times out ("no reply", exit 1)
//   set  --flag=value...                  changes the preferences (below)
//   up   [--flag=value...]                brings the client up (below)
//   login [--flag=value...]               prints the sign-in address (below)
//   logout                                signs out: backend "NeedsLogin", exit node cleared,
//                                         not advertising
// Flags take the Go forms: --name, -name, --name=value, and --name value for non-booleans.
// An unknown flag or subcommand exits 1 with the reason and a "USAGE" block on stderr;
// a flag value of the wrong form (a boolean that is not true/false) too.
//
// STATE FILE (every key optional; the fake fills what is left out)
//   "backend_state"  "Running" (default), "Stopped", "NeedsLogin", "NeedsMachineAuth",
//                    "Starting", "NoState"...; printed as BackendState
//   "auth_url"       printed as AuthURL (default "")
//   "login_url"      the address `login` and a sign-in `up` print
//                    (default "https://login.tailscale.test/a/0123456789ab")
//   "login_stream"   "stderr" (default) or "stdout": where that address goes
//   "login_completes" false (default): `login`/sign-in `up` leave "NeedsLogin" with auth_url
//                    set to login_url; true: they finish the sign-in (backend "Running")
//   "version"        short version text (default "1.76.6")
//   "version_long"   status Version (default "1.76.6-t8a1b2c3d4-g5e6f7a8b9")
//   "self"           this computer: an object with the status's Peer keys (PascalCase)
//   "peers"          array of such objects. Missing keys are derived from the given ones
//                    (PublicKey from ID, DNSName from HostName, AllowedIPs from
//                    TailscaleIPs...), the rest take real-looking values, so the output
//                    carries keys a reader does not know (PublicKey, PeerAPIURL, CapMap,
//                    sshHostKeys, InNetworkMap...). A key given with null prints null. The
//                    map key of a peer in the output is its PublicKey, and the map is printed
//                    sorted by it, as the tool does. Keys starting with
//                    "fake_" are the fake's own and never printed:
//                      "fake_ping": {"via": "DERP(fra)", "latency": "34ms"} answers pings
//                      (default via: CurAddr when set, else "DERP(" + Relay + ")"; "12ms")
//   "exit_node"      ID (or an address) of the peer in use as exit node, "" (default) for
//                    none; `set` stores the ID of the peer it resolved. Sets that
//                    peer's ExitNode, the status's ExitNodeStatus {ID, Online, TailscaleIPs
//                    (as /32 and /128 prefixes)} and the prefs' "exit-node" (its address)
//   "approve_exit_node" true (default): while advertising, Self offers the exit node
//                    (ExitNodeOption true, 0.0.0.0/0 and ::/0 in AllowedIPs and
//                    PrimaryRoutes); false: advertised but not approved
//   "health"         list of texts (default [])
//   "magic_dns_suffix" default "tailnet-fake.ts.net"
//   "tailnet"        CurrentTailnet object (default from the suffix)
//   "users"          the User map (default one user, ID 123, owner of Self)
//   "status_extra"   object whose keys replace (or add) top-level keys of the status
//                    output, e.g. {"Self": null} or {"Peer": {"k": null}}
//   "fill_defaults"  true (default); false prints self/peers exactly as given
//   "prefs"          kebab-case preferences as `get --json` prints them:
//                    advertise-exit-node, exit-node (derived from exit_node),
//                    exit-node-allow-lan-access, accept-dns (default true), shields-up,
//                    unattended (default false), operator (default "", OperatorUser in
//                    `debug prefs`), hostname, accept-routes,
//                    advertise-routes, ssh, ...; other keys are printed as they are
//   "operator_only"  true: as tailscaled on Linux, `set`, `up`, `login` and `logout` are refused
//                    (as the "access_denied" knob below refuses them) unless the caller is
//                    root or the operator the preferences name; default false
//   "syspolicy"      the object `syspolicy list --json` prints (default: no settings)
//   "netcheck"       the object `netcheck --format=json` prints (default: UDP works)
//   "commands"       knobs per command, keyed by the subcommand ("status", "up", "set",
//                    "ping", "login", "logout", "version", "get", "netcheck"), or by both
//                    words ("debug prefs", "syspolicy list"), which wins over the first word:
//       "delay_ms"     sleep this long (inside this process) before acting
//       "hang"         true: write the output, then never exit and keep both pipes open
//                    (until killed; gives up after 10 minutes); the state is not changed
//       "exit_code"    exit with this code; a non-zero code leaves the state unchanged
//       "linger_ms"    after writing the output, wait this long before ending (or hanging)
//       "last_stderr"  written on stderr after that wait, as the last words before the end
//       "signal"       end by this signal (its default action, no core file) instead of an
//                    exit code, after that wait; the state is changed as for exit code 0
//       "stdout", "stderr"          replace what the command would print on that stream
//       "stdout_hex", "stderr_hex"  the same, as hex bytes (any bytes at all)
//       "pad_stdout", "pad_stderr"  append this many bytes of "pad_char" (default " ")
//       "invalid_utf8" true: every U+FFFD in the output is written as the single byte 0xFF
//       "times"        apply this command's knobs only to its first N calls
//       "access_denied" true: `set`, `up`, `login` or `logout` fail (exit 1) as the daemon
//                    refuses an account that is neither root nor its operator ("Access
//                    denied: prefs write access denied" and the tool's hint); state unchanged
//       "new_profile"  true (login only): login switches to a new, empty profile first, as
//                    current releases do. Its preferences name no operator: from root the
//                    operator is --operator's value ("" without it) and the sign-in goes on
//                    as below; from any other caller the state is left on the new profile
//                    ("NeedsLogin", no operator) and login fails partway (exit 1) with
//                    "Access denied: checkprefs access denied"
//   "calls"          written by the fake: the number of calls per command so far
//
// CHANGES
//   set/up --exit-node=IP|NAME   NAME is the DNS name's first label (any letter case). While
//                    "Running", the node must be in the tailnet and offer an exit node, else
//                    exit 1 with the real tool's message ("invalid value ... for --exit-node;
//                    must be IP or unique node name", "no node found in netmap with IP ...",
//                    "node ... is not advertising an exit node"). Empty value: none.
//   --advertise-exit-node[=B]   adds (removes) 0.0.0.0/0 and ::/0 in "advertise-routes";
//                    using and advertising an exit node at once fails ("Cannot advertise an
//                    exit node and use an exit node at the same time.").
//   --exit-node-allow-lan-access, --unattended, --accept-dns, --shields-up, --hostname,
//   --accept-routes, --advertise-routes, --ssh: set the preference of the same name.
//   up: when the backend needs a sign-in ("NeedsLogin", "NoState"), prints
//       "\nTo authenticate, visit:\n\n\t<login_url>\n\n" on login_stream, then as login;
//       with --timeout and no completed sign-in it then fails (exit 1) with "timeout waiting
//       for Tailscale service to enter a Running state; check health with "tailscale status"".
//       In "NeedsMachineAuth" it prints where an administrator approves the machine and
//       stays there (failing the same way with --timeout). Otherwise applies its flags and
//       sets "Running". Flags that change preferences must
//       mention every non-default preference, else exit 1 with the real message containing
//       "requires mentioning all" and the full "tailscale up ..." line to use; a bare `up`
//       (only --timeout and the like) passes. Knob "up": {"require_all_flags": true} checks
//       a bare `up` as well.
//   login [--operator=NAME]: prints the sign-in text like `up`; exit 0.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake.h"

namespace tavilon::fake {
namespace {

// The state under an exclusive flock on "<state>.lock", a file nobody replaces, for as long as
// this object lives. Every writer (this fake, the test support, the desktop harness) takes that
// lock around its read-modify-write, so no update is lost; each writes a fresh file and renames
// it over the state, never in place, so a reader sees one whole version, with or without lock.
class LockedState {
 public:
  explicit LockedState(const std::string& path) : path_(path) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~LockedState() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  LockedState(const LockedState&) = delete;
  LockedState& operator=(const LockedState&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The state, or an error text.
  bool read(Json& state, std::string& error) const {
    std::string text;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
      error = std::strerror(errno);
      return false;
    }
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      state = Json::object();
      return true;
    }
    state = Json::parse(text, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
      error = "the state file is not a JSON object";
      return false;
    }
    return true;
  }

  void write(const Json& state) const {
    const std::string text = state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    std::string tmp = path_ + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool whole = done == text.size() && ::fchmod(fd, 0644) == 0;
    if (::close(fd) == 0 && whole && ::rename(tmp.c_str(), path_.c_str()) == 0) return;
    ::unlink(tmp.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

void append_log(const std::string& path, const std::vector<std::string>& args) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = Json(args).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // One write: O_APPEND keeps lines of concurrent calls whole.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Keys under which this call's knobs may sit, the most specific first.
std::vector<std::string> knob_keys(const std::vector<std::string>& args) {
  std::vector<std::string> keys;
  if (args.empty()) return keys;
  if ((args[0] == "debug" || args[0] == "syspolicy") && args.size() > 1)
    keys.push_back(args[0] + " " + args[1]);
  keys.push_back(args[0]);
  return keys;
}

// Counts this call and returns the knobs that apply to it.
Json take_knobs(Json& state, const std::vector<std::string>& args) {
  Json& calls = state["calls"];
  if (!calls.is_object()) calls = Json::object();
  Json knobs = Json::object();
  bool found = false;
  for (const auto& key : knob_keys(args)) {
    const int64_t before =
        calls.contains(key) && calls[key].is_number_integer() ? calls[key].get<int64_t>() : 0;
    calls[key] = before + 1;
    if (found) continue;
    const Json& commands = state.contains("commands") ? state["commands"] : Json();
    if (!commands.is_object() || !commands.contains(key) || !commands[key].is_object()) continue;
    found = true;
    const Json& k = commands[key];
    if (k.contains("times") && k["times"].is_number_integer() &&
        before >= k["times"].get<int64_t>())
      continue;
    knobs = k;
  }
  return knobs;
}

bool hex_bytes(const Json& knobs, const char* key, std::string& out) {
  if (!knobs.contains(key) || !knobs[key].is_string()) return false;
  const std::string hex = knobs[key].get<std::string>();
  out.clear();
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  return true;
}

// The stream's final bytes after the knobs.
std::string shape_output(std::string text, const Json& knobs, const char* name) {
  const std::string key(name);
  if (knobs.contains(key) && knobs[key].is_string()) text = knobs[key].get<std::string>();
  hex_bytes(knobs, (key + "_hex").c_str(), text);
  if (bool_of(knobs, "invalid_utf8", false)) {
    for (size_t at = text.find("\xEF\xBF\xBD"); at != std::string::npos;
         at = text.find("\xEF\xBF\xBD", at + 1))
      text.replace(at, 3, "\xFF");
  }
  const std::string pad_key = "pad_" + key;
  if (knobs.contains(pad_key) && knobs[pad_key].is_number_unsigned()) {
    const std::string fill = text_of(knobs, "pad_char", " ");
    text.append(knobs[pad_key].get<size_t>(), fill.empty() ? ' ' : fill[0]);
  }
  return text;
}

// Writes both streams in turns of small pieces, so a reader that drains only one pipe
// at a time stalls the way it would with the real tool. A stream left alone goes out in
// one call, as the real tool writes its output.
void write_both(const std::string& out, const std::string& err) {
  constexpr size_t kPiece = 4096;
  size_t done[2] = {0, 0};
  const std::string* texts[2] = {&out, &err};
  bool open[2] = {true, true};
  const auto pending = [&](int s) { return open[s] && done[s] < texts[s]->size(); };
  while (pending(0) || pending(1)) {
    const bool both = pending(0) && pending(1);
    for (int s = 0; s < 2; ++s) {
      if (!pending(s)) continue;
      const size_t left = texts[s]->size() - done[s];
      const size_t n = both ? std::min(kPiece, left) : left;
      const ssize_t w = ::write(s + 1, texts[s]->data() + done[s], n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        open[s] = false;  // the reader is gone
        continue;
      }
      done[s] += static_cast<size_t>(w);
    }
  }
}

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* state_env = std::getenv("FAKE_TAILSCALE_STATE");
  if (!state_env || !*state_env) {
    std::fputs("fake_tailscale: FAKE_TAILSCALE_STATE is not set\n", stderr);
    return 2;
  }
  const std::string state_path = state_env;
  const char* log_env = std::getenv("FAKE_TAILSCALE_LOG");
  const std::string log_path = log_env && *log_env ? log_env : state_path + ".log";
  const std::vector<std::string> args(argv + 1, argv + argc);

  Json knobs;
  {
    LockedState locked(state_path);
    Json state;
    std::string error;
    if (!locked.ok() || !locked.read(state, error)) {
      append_log(log_path, args);
      std::fprintf(stderr, "fake_tailscale: %s: %s\n", state_path.c_str(),
                   locked.ok() ? error.c_str() : std::strerror(errno));
      return 2;
    }
    append_log(log_path, args);
    knobs = take_knobs(state, args);
    locked.write(state);
  }

  if (knobs.contains("delay_ms") && knobs["delay_ms"].is_number_integer())
    sleep_ms(knobs["delay_ms"].get<int64_t>());

  const bool hang = bool_of(knobs, "hang", false);
  const bool forced_code = knobs.contains("exit_code") && knobs["exit_code"].is_number_integer();
  const int exit_code = forced_code ? knobs["exit_code"].get<int>() : 0;
  Outcome outcome;
  {
    LockedState locked(state_path);
    Json state;
    std::string error;
    if (!locked.ok() || !locked.read(state, error)) {
      std::fprintf(stderr, "fake_tailscale: %s: %s\n", state_path.c_str(), error.c_str());
      return 2;
    }
    Json changed = state;
    outcome = run_command(args, changed, knobs);
    if (outcome.changed && !hang && exit_code == 0) locked.write(changed);
  }

  write_both(shape_output(outcome.out, knobs, "stdout"),
             shape_output(outcome.err, knobs, "stderr"));
  if (knobs.contains("linger_ms") && knobs["linger_ms"].is_number_integer())
    sleep_ms(knobs["linger_ms"].get<int64_t>());
  write_both("", text_of(knobs, "last_stderr", ""));
  if (knobs.contains("signal") && knobs["signal"].is_number_integer()) {
    const int sig = knobs["signal"].get<int>();
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0);  // nor one for a core pipe, which takes no limit
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  if (hang) {
    // Long past any limit a test sets; the cap only stops a forgotten child from lingering.
    sleep_ms(600 * 1000);
  }
  return forced_code ? exit_code : outcome.exit_code;
}

}  // namespace
}  // namespace tavilon::fake

int main(int argc, char** argv) { return tavilon::fake::run(argc, argv); }
