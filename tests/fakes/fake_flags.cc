// Flag parsing the way Go's flag package does it, with the flags each subcommand knows.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "fake.h"

namespace tavilon::fake {
namespace {

// `base` arrives by value, so merging never changes the shared table that `pref_flags()` returns;
// the merged copy becomes the caller's own table.
FlagTable with(FlagTable base, const FlagTable& more) {
  base.insert(more.begin(), more.end());
  return base;
}

// Only these twelve spellings are accepted. Any other text, such as "yes" or an empty string,
// gives nullopt so the caller can report a parse error.
std::optional<bool> parse_go_bool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Checks only the shape of a duration: one or more number-then-unit pairs such as "1h30m" or
// "1.5s". A bare "0" is the one value allowed without a unit. An empty string never enters the
// loop, so `any` stays false and it is rejected.
bool valid_duration(std::string_view v) {
  if (v == "0") return true;
  size_t i = 0;
  bool any = false;
  while (i < v.size()) {
    const size_t start = i;
    while (i < v.size() && (std::isdigit(static_cast<unsigned char>(v[i])) || v[i] == '.')) ++i;
    // A pair with no number, as in "h" or a leading sign like "-1s", rejects the whole value.
    if (i == start) return false;
    const size_t unit = i;
    while (i < v.size() && !std::isdigit(static_cast<unsigned char>(v[i])) && v[i] != '.') ++i;
    const std::string_view u = v.substr(unit, i - unit);
    // "µs" is compared as its multibyte text, which the unit scan collects because none of its
    // bytes is a digit or dot.
    if (u != "ns" && u != "us" && u != "µs" && u != "ms" && u != "s" && u != "m" && u != "h")
      return false;
    any = true;
  }
  return any;
}

// An optional single sign followed by at least one digit. There is no range check, so a value too
// long for any integer type still passes.
bool valid_int(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  return !v.empty() &&
         std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// The preference flags shared by "set" and "up" through `with()`. The static table is built once,
// on the first call.
const FlagTable& pref_flags() {
  static const FlagTable table = {
      {"exit-node", Kind::kString},         {"exit-node-allow-lan-access", Kind::kBool},
      {"advertise-exit-node", Kind::kBool}, {"unattended", Kind::kBool},
      {"accept-dns", Kind::kBool},          {"shields-up", Kind::kBool},
      {"hostname", Kind::kString},          {"accept-routes", Kind::kBool},
      {"advertise-routes", Kind::kString},  {"ssh", Kind::kBool},
      {"operator", Kind::kString},          {"advertise-tags", Kind::kString},
      {"auto-update", Kind::kBool},         {"webclient", Kind::kBool},
  };
  return table;
}

// Keys may be two words, as in "debug prefs". `at()` throws std::out_of_range for a name not
// listed here, so callers must pass a known command.
const FlagTable& flags_of(const std::string& command) {
  static const std::map<std::string, FlagTable> tables = {
      {"status",
       {{"json", Kind::kBool},
        {"peers", Kind::kBool},
        {"self", Kind::kBool},
        {"active", Kind::kBool},
        {"web", Kind::kBool},
        {"browser", Kind::kBool},
        {"listen", Kind::kString}}},
      {"version", {{"daemon", Kind::kBool}, {"json", Kind::kBool}, {"upstream", Kind::kBool}}},
      {"get", {{"json", Kind::kBool}}},
      {"debug prefs", {{"pretty", Kind::kBool}}},
      {"syspolicy list", {{"json", Kind::kBool}}},
      {"netcheck",
       {{"format", Kind::kString}, {"every", Kind::kDuration}, {"verbose", Kind::kBool}}},
      {"ping",
       {{"c", Kind::kInt},
        {"until-direct", Kind::kBool},
        {"timeout", Kind::kDuration},
        {"verbose", Kind::kBool},
        {"tsmp", Kind::kBool},
        {"icmp", Kind::kBool},
        {"peerapi", Kind::kBool},
        {"size", Kind::kInt}}},
      {"set", with(pref_flags(), {{"nickname", Kind::kString},
                                  {"update-check", Kind::kBool},
                                  {"accept-risk", Kind::kString},
                                  {"report-posture", Kind::kBool}})},
      {"up", with(pref_flags(), {{"timeout", Kind::kDuration},
                                 {"reset", Kind::kBool},
                                 {"force-reauth", Kind::kBool},
                                 {"auth-key", Kind::kString},
                                 {"login-server", Kind::kString},
                                 {"qr", Kind::kBool},
                                 {"json", Kind::kBool},
                                 {"accept-risk", Kind::kString},
                                 {"netfilter-mode", Kind::kString},
                                 {"snat-subnet-routes", Kind::kBool}})},
      {"login",
       {{"timeout", Kind::kDuration},
        {"auth-key", Kind::kString},
        {"login-server", Kind::kString},
        {"hostname", Kind::kString},
        {"nickname", Kind::kString},
        {"advertise-tags", Kind::kString},
        {"operator", Kind::kString},
        {"qr", Kind::kBool}}},
      {"logout", {{"reason", Kind::kString}}},
  };
  return tables.at(command);
}

// Reads flags from `args[from]` onward and stops at the first non-flag word, a lone "-", or just
// after "--". Every remaining word becomes positional. On any error it returns at once, with
// `error` set and `positional` left empty.
Parsed parse_flags(const std::vector<std::string>& args, size_t from, const FlagTable& table) {
  Parsed p;
  size_t i = from;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The "--" itself is consumed and is not kept as a positional word.
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" or a word without a leading dash ends the flags and becomes the first positional
    // word.
    if (arg.size() < 2 || arg[0] != '-') break;
    // One or two dashes mean the same, so "-json" and "--json" parse alike.
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    // Three dashes, or a name that starts with '=', is a syntax error.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      p.error = "bad flag syntax: " + arg;
      return p;
    }
    std::optional<std::string> value;
    // The split is at the first '=', so "--hostname=a=b" gives the value "a=b", and "--hostname="
    // gives an empty value.
    if (const auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
    }
    const auto it = table.find(body);
    if (it == table.end()) {
      p.error = "flag provided but not defined: -" + body;
      return p;
    }
    // A bool flag never takes the next word as its value. Only "-ssh=false" can clear it; "-ssh
    // false" sets true and leaves "false" as a positional word.
    if (it->second == Kind::kBool) {
      const auto b = parse_go_bool(value.value_or("true"));
      if (!b) {
        // This is reached only when a value was written after '=', because the default "true"
        // always parses, so `*value` holds that text.
        p.error = "invalid boolean value \"" + *value + "\" for -" + body + ": parse error";
        return p;
      }
      // The stored value is normalised, so "-ssh=T" is recorded as "true".
      p.flags.push_back({body, *b ? "true" : "false"});
      continue;
    }
    // The next word is taken even if it starts with a dash, so "-hostname -x" sets hostname to
    // "-x".
    if (!value) {
      if (i + 1 >= args.size()) {
        p.error = "flag needs an argument: -" + body;
        return p;
      }
      value = args[++i];
    }
    // String flags accept any text; only duration and integer values are checked.
    if ((it->second == Kind::kDuration && !valid_duration(*value)) ||
        (it->second == Kind::kInt && !valid_int(*value))) {
      p.error = "invalid value \"" + *value + "\" for flag -" + body + ": parse error";
      return p;
    }
    p.flags.push_back({body, *value});
  }
  // Words after the flags are kept verbatim, including any that look like flags.
  for (; i < args.size(); ++i) p.positional.push_back(args[i]);
  return p;
}

// Builds a failed outcome with exit code 1: the reason, then a usage block and a help hint that
// both name `command`.
Outcome usage_error(const std::string& command, const std::string& reason) {
  Outcome o;
  o.exit_code = 1;
  o.err = reason + "\nUSAGE\n  tailscale " + command + " [flags]\n\nFor help, run 'tailscale " +
          command + " --help'.\n";
  return o;
}

// Returns nullptr when the flag is absent. The pointer refers into `p.flags` and stays valid only
// while `p` is alive and unchanged.
const Flag* find_flag(const Parsed& p, std::string_view name) {
  const Flag* found = nullptr;
  for (const auto& f : p.flags)
    if (f.name == name) found = &f;  // the last one wins, as in Go
  return found;
}
}  // namespace tavilon::fake
