// fake_tailscale: plays the `tailscale` command-line tool for tests.
//
// ENVIRONMENT
//   FAKE_TAILSCALE_STATE  the JSON state file (required; a missing file reads as {}).
//   FAKE_TAILSCALE_LOG    the call log; default: the state path with ".log" appended.
//
// Every call appends one line to the log, a JSON array of its arguments (program name left
// out), before anything else happens, so calls that hang or fail are logged too. The state
// file is locked (flock) while it is read, changed and written; concurrent calls serialise.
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
//                    map key of a peer in the output is its PublicKey. Keys starting with
//                    "fake_" are the fake's own and never printed:
//                      "fake_ping": {"via": "DERP(fra)", "latency": "34ms"} answers pings
//                      (default via: CurAddr when set, else "DERP(" + Relay + ")"; "12ms")
//   "exit_node"      ID of the peer in use as exit node, "" (default) for none. Sets that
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
//                    unattended (default false), hostname, accept-routes,
//                    advertise-routes, ssh, ...; other keys are printed as they are
//   "syspolicy"      the object `syspolicy list --json` prints (default: no settings)
//   "netcheck"       the object `netcheck --format=json` prints (default: UDP works)
//   "commands"       knobs per command, keyed by the subcommand ("status", "up", "set",
//                    "ping", "login", "logout", "version", "get", "netcheck"), or by both
//                    words ("debug prefs", "syspolicy list"), which wins over the first word:
//       "delay_ms"     sleep this long (inside this process) before acting
//       "hang"         true: write the output, then never exit and keep both pipes open
//                    (until killed; gives up after 10 minutes); the state is not changed
//       "exit_code"    exit with this code; a non-zero code leaves the state unchanged
//       "stdout", "stderr"          replace what the command would print on that stream
//       "stdout_hex", "stderr_hex"  the same, as hex bytes (any bytes at all)
//       "pad_stdout", "pad_stderr"  append this many bytes of "pad_char" (default " ")
//       "invalid_utf8" true: every U+FFFD in the output is written as the single byte 0xFF
//       "times"        apply this command's knobs only to its first N calls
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
//       Otherwise applies its flags and sets "Running". Flags that change preferences must
//       mention every non-default preference, else exit 1 with the real message containing
//       "requires mentioning all" and the full "tailscale up ..." line to use; a bare `up`
//       (only --timeout and the like) passes. Knob "up": {"require_all_flags": true} checks
//       a bare `up` as well.
//   login: prints the sign-in text like `up`; exit 0.

int main() { return 1; }
