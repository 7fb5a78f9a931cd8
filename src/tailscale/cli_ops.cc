/*
 * Runs the tailscale command-line tool for up, set, ping, logout, netcheck and operator changes,
 * and turns its results into values or user-facing error sentences. Most operations hand arguments
 * and a time limit to run_tailscale_cli, treat exit code 0 as success, and otherwise word the
 * tool's error text with describe_cli_error. "up" is retried once with the flags the tool itself
 * suggests when it refuses for unmentioned settings; that suggestion is split by a shell-like word
 * splitter. Ping output is scanned line by line for the path and a latency read with a strict
 * number reader. Sign-in and operator login only start a ChildProcess and return it to the caller.
 */
#include "tailscale/cli_ops.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "json/utf8.h"
#include "tailscale/errors.h"

namespace tavilon {
namespace {

using std::chrono::seconds;

// kUpLimit stays 10 seconds above the --timeout=25s handed to the tool itself, so the tool's own
// timeout can end the attempt before the outer limit does.
constexpr seconds kUpLimit{35};
constexpr seconds kSetLimit{20};
constexpr seconds kPingLimit{8};
constexpr seconds kNetcheckLimit{25};
constexpr char kUpTimeout[] = "--timeout=25s";
// How much of the tool's error lines "up" looks through for the command line it suggests: the
// tool's few lines, and a command line of every flag there is.
constexpr size_t kSuggestionSearchBytes = 16 * 1024;

// Windows-only on the tool's side: the Linux daemon always runs unattended and the tool
// refuses the flag.
bool is_unattended_flag(std::string_view word) {
  // Matches the bare flag and any valued form such as "--unattended=true", but not
  // "--unattendedx".
  return word == "--unattended" || word.starts_with("--unattended=");
}

// Always returns an error: the tool's error text worded for the user according to the rights the
// caller holds.
Result<void> failure_sentence(const CliOutput& out, const ChangeRights& rights) {
  return Error{describe_cli_error(extract_cli_error_text(out), rights)};
}

// For digits with an optional fraction and exponent: the power of ten of the first non-zero
// digit plus one (positive exactly when the number is at least 1).
long decimal_magnitude(std::string_view number) {
  // Example: "123.4e2" has mantissa "123.4", exponent 2, point 3 and first digit at 0, so position
  // 3 and result 5 (12340 has five integer digits).
  const size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool minus = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // Clamping at 100000 keeps a long exponent string from overflowing `long`; such values lie far
    // beyond a double's range anyway.
    for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
    if (minus) exponent = -exponent;
  }
  // With no '.' the point sits after the last digit: "42" gives point 2.
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_not_of("0.");
  // -100000 plus even the clamped exponent stays at most 0, so "0e999999" still counts as below 1.
  if (first == std::string_view::npos) return -100000;  // zero
  // "0.005": point 1, first 4, position -(4-1-1) = -2, matching 5e-3 whose power -3 plus one is
  // -2.
  const long position =
      first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point - 1);
  return position + exponent;
}

// A decimal floating-point number as Rust's f64 parser takes it: an optional sign, digits
// with an optional fraction and exponent, or inf, infinity and nan in any letter case.
std::optional<double> read_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Letter case is folded only for these words; "-Infinity" gives negative infinity.
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // The sign is not applied here: "-nan" gives the same quiet NaN as "nan".
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // At least one digit on either side of the point: ".5" and "5." pass, while "." and "e5" are
  // rejected.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    // An exponent marker needs digits after it: "1e" and "1e+" are rejected.
    if (i == exp_start) return std::nullopt;
  }
  // Any trailing character, a space included, rejects the whole text.
  if (i != body.size()) return std::nullopt;

  double value = 0;
  // The sign was stripped earlier because from_chars does not accept a leading '+'; it is
  // reapplied at the return.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // "1e400" has magnitude 401 and becomes infinity; "1e-400" has magnitude -399 and becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double's range: infinite when the number is at least 1, else zero, as a
    // correctly rounding reader gives.
    value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

// Splits like a POSIX shell without expansions: quotes are removed, backslashes escape, and '#' at
// a word's start comments out the rest of the line. Example: a 'b c' "d\"e" gives a, b c and d"e;
// an unclosed quote gives nullopt.
std::optional<std::vector<std::string>> split_shell_words(std::string_view line) {
  enum class State {
    kBetween,
    kBackslashBetween,
    kUnquoted,
    kBackslashUnquoted,
    kSingle,
    kDouble,
    kBackslashDouble,
    kComment
  };
  std::vector<std::string> words;
  std::string word;
  State state = State::kBetween;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };

  for (const char c : line) {
    switch (state) {
      case State::kBetween:
        if (blank(c)) break;
        word.clear();
        if (c == '\'') {
          state = State::kSingle;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '\\') {
          state = State::kBackslashBetween;
        } else if (c == '#') {
          state = State::kComment;
        } else {
          word += c;
          state = State::kUnquoted;
        }
        break;
      case State::kBackslashBetween:
        // Backslash-newline between words is a line continuation and starts no word.
        if (c == '\n') {
          state = State::kBetween;
        } else {
          word += c;
          state = State::kUnquoted;
        }
        break;
      case State::kUnquoted:
        if (blank(c)) {
          // A moved-from string has unspecified contents, so it is cleared before the next
          // characters are appended.
          words.push_back(std::move(word));
          word.clear();
          state = State::kBetween;
        } else if (c == '\'') {
          state = State::kSingle;
        } else if (c == '"') {
          state = State::kDouble;
        } else if (c == '\\') {
          state = State::kBackslashUnquoted;
        } else {
          word += c;
        }
        break;
      case State::kBackslashUnquoted:
        // Backslash-newline inside a word drops both characters and the word goes on.
        if (c != '\n') word += c;
        state = State::kUnquoted;
        break;
      case State::kSingle:
        if (c == '\'') {
          state = State::kUnquoted;
        } else {
          word += c;
        }
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kUnquoted;
        } else if (c == '\\') {
          state = State::kBackslashDouble;
        } else {
          word += c;
        }
        break;
      case State::kBackslashDouble:
        if (c == '\n') {
          // A line break after a backslash vanishes with it.
        } else if (c == '"' || c == '\\' || c == '$' || c == '`') {
          word += c;
        } else {
          word += '\\';
          word += c;
        }
        state = State::kDouble;
        break;
      case State::kComment:
        if (c == '\n') state = State::kBetween;
        break;
    }
  }

  switch (state) {
    case State::kBetween:
    case State::kComment:
      return words;
    // A lone trailing backslash becomes the word "\".
    case State::kBackslashBetween:
      words.emplace_back("\\");
      return words;
    case State::kBackslashUnquoted:
      word += '\\';
      words.push_back(std::move(word));
      return words;
    case State::kUnquoted:
      words.push_back(std::move(word));
      return words;
    case State::kSingle:
    case State::kDouble:
    case State::kBackslashDouble:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> suggested_up_flags(std::string_view error_text) {
  std::optional<std::string_view> suggested;
  for (std::string_view line : split_lines(error_text)) {
    const std::string_view trimmed = trim_unicode_space(line);
    // The length test rejects a bare "tailscale up" (12 characters) that suggests nothing; the
    // first matching line wins.
    if (trimmed.starts_with("tailscale up") && trimmed.size() > 12) {
      suggested = trimmed;
      break;
    }
  }
  if (!suggested) return std::nullopt;
  std::optional<std::vector<std::string>> words = split_shell_words(*suggested);
  if (!words) return std::nullopt;
  std::vector<std::string> flags;
  // Words 0 and 1 are "tailscale up"; any "--timeout" form is dropped because cli_up adds its own,
  // and unattended flags because the tool refuses them.
  for (size_t i = 2; i < words->size(); ++i) {
    std::string& w = (*words)[i];
    if (w.starts_with("--timeout") || is_unattended_flag(w)) continue;
    flags.push_back(std::move(w));
  }
  // With no flags left a retry would repeat the failed command, so no suggestion is reported.
  if (flags.empty()) return std::nullopt;
  return flags;
}

Result<void> cli_up(const std::filesystem::path& tool, const ChangeRights& rights) {
  Result<CliOutput> first = run_tailscale_cli(tool, {"up", kUpTimeout}, kUpLimit);
  if (!first) return Error{first.error()};
  if (first->exit_code == 0) return {};

  // The suggested command line may run past what an error text shows: it is looked for in
  // the lines uncut. One cut short is no suggestion: run, it would leave flags out.
  const ErrorLines lines = cli_error_lines(*first, kSuggestionSearchBytes);
  // Only the refusal that asks for all settings to be mentioned leads to a retry; any other
  // failure is reported at once.
  if (lines.text.find("requires mentioning all") == std::string::npos) {
    return failure_sentence(*first, rights);
  }
  std::optional<std::vector<std::string>> flags = suggested_up_flags(lines.whole());
  if (!flags) return failure_sentence(*first, rights);

  // The retry keeps the tool's order: "up", the suggested flags, then the timeout last.
  std::vector<std::string> args = {"up"};
  args.insert(args.end(), flags->begin(), flags->end());
  args.emplace_back(kUpTimeout);
  Result<CliOutput> second = run_tailscale_cli(tool, args, kUpLimit);
  if (!second) return Error{second.error()};
  if (second->exit_code == 0) return {};
  return failure_sentence(*second, rights);
}

Result<void> cli_set(const std::filesystem::path& tool, const std::vector<std::string>& options,
                     const ChangeRights& rights) {
  std::vector<std::string> args = {"set"};
  for (const std::string& option : options) {
    if (!is_unattended_flag(option)) args.push_back(option);
  }
  // When every option was an unattended flag there is nothing to set and the tool is not run; an
  // empty option list still runs a bare "set".
  if (args.size() == 1 && !options.empty()) return {};
  Result<CliOutput> out = run_tailscale_cli(tool, args, kSetLimit);
  if (!out) return Error{out.error()};
  if (out->exit_code == 0) return {};
  return failure_sentence(*out, rights);
}

Result<PingResult> read_ping_output(const CliOutput& out) {
  // Falls back to "no reply" when the tool printed no error text.
  const auto failed = [&]() -> Result<PingResult> {
    std::string text = extract_cli_error_text(out);
    if (text.empty()) text = "no reply";
    return Error{std::move(text)};
  };
  constexpr std::string_view kVia = " via ";
  constexpr std::string_view kIn = " in ";
  // Line by line: a ping prints a few, and an answer of millions is not held as a list.
  for (std::string_view rest = out.stdout_text; !rest.empty();) {
    const std::string_view line = trim_unicode_space(take_line(rest));
    // Lines other than pong lines, such as earlier timeout reports, are skipped.
    if (!line.starts_with("pong from")) continue;
    const size_t via_at = line.find(kVia);
    const size_t in_at = line.find(kIn);
    // A pong line lacking either marker fails the whole read rather than trying a later line.
    if (via_at == std::string_view::npos || in_at == std::string_view::npos) return failed();
    // " in " before " via ", or overlapping it (" via in 3ms"): no path to read here.
    if (in_at < via_at + kVia.size()) continue;

    PingResult result;
    // For "... via DERP(x) in 34ms" the path is "DERP(x)".
    result.via = readable_excerpt(
        trim_unicode_space(line.substr(via_at + kVia.size(), in_at - via_at - kVia.size())));
    const std::string_view time = trim_unicode_space(line.substr(in_at + kIn.size()));
    // Go prints durations as "34ms", "850µs" (micro sign) or "1.2s".
    std::string_view number;
    double factor = 1;
    // The order matters: "ms" and the micro-second suffix also end in 's', so they are tested
    // before the plain seconds case.
    if (time.ends_with("ms")) {
      number = time.substr(0, time.size() - 2);
    } else if (time.ends_with("\xC2\xB5s")) {
      number = time.substr(0, time.size() - 3);
      factor = 1e-3;
    } else if (time.ends_with("s")) {
      number = time.substr(0, time.size() - 1);
      factor = 1e3;
    } else {
      // A line with an unknown unit is skipped and a later pong line may still match.
      continue;
    }
    const std::optional<double> value = read_number(trim_unicode_space(number));
    if (!value) return failed();
    // "850µs" gives 0.85 ms, "1.2s" gives 1200 ms, "34ms" gives 34.
    result.latency_ms = factor == 1e-3 ? *value / 1000 : *value * factor;
    // The path counts as direct unless it goes through a DERP server or a peer relay.
    result.direct = !result.via.starts_with("DERP(") && !result.via.starts_with("peer-relay");
    return result;
  }
  return failed();
}

// Only these two codes count as the password prompt refused; every other code is the tool's own.
bool password_prompt_refused(uint32_t exit_code) { return exit_code == 126 || exit_code == 127; }

Result<ChildProcess> start_operator_login(const std::filesystem::path& pkexec,
                                          const std::filesystem::path& tool,
                                          std::string_view login) {
  // pkexec gets the tool's path as its first argument; the child is returned running and the
  // caller reads its pipes and waits.
  return ChildProcess::spawn(pkexec, {tool.string(), "login", "--operator=" + std::string(login)});
}

Result<PingResult> cli_ping(const std::filesystem::path& tool, const std::string& address) {
  Result<CliOutput> out = run_tailscale_cli(
      tool, {"ping", "--c", "1", "--until-direct=false", "--timeout", "3s", address}, kPingLimit);
  if (!out) return Error{out.error()};
  return read_ping_output(*out);
}

Result<void> cli_logout(const std::filesystem::path& tool, std::chrono::seconds limit,
                        const ChangeRights& rights) {
  const Result<CliOutput> out = run_tailscale_cli(tool, {"logout"}, limit);
  if (!out) return Error{out.error()};
  if (out->exit_code == 0) return {};
  return failure_sentence(*out, rights);
}

Result<OutputBytes> cli_netcheck(const std::filesystem::path& tool) {
  Result<CliOutput> out = run_tailscale_cli(tool, {"netcheck", "--format=json"}, kNetcheckLimit);
  if (!out) return Error{out.error()};
  // The exit code is not examined: whatever the tool printed is returned for the caller to parse.
  return std::move(out->stdout_text);
}

Result<ChildProcess> start_signin(const std::filesystem::path& tool, bool new_account) {
  // Starts "login" for a new account and "up" otherwise, with no time limit; the caller owns the
  // child and its pipes.
  return ChildProcess::spawn(tool, {new_account ? "login" : "up"});
}

Result<void> cli_set_operator(const std::filesystem::path& pkexec,
                              const std::filesystem::path& tool, std::string_view login) {
  const Result<CliOutput> out = run_tailscale_cli(
      pkexec, {tool.string(), "set", "--operator=" + std::string(login)}, kPasswordPromptTime);
  if (!out) return Error{out.error()};
  // A refused prompt is checked first so it gets its own error instead of the tool's text.
  if (password_prompt_refused(out->exit_code)) return Error{kPromptRefused};
  if (out->exit_code == 0) return {};
  const std::string text = describe_cli_error(extract_cli_error_text(*out));
  // When the error text yields no sentence, a fixed one is reported instead.
  return Error{text.empty() ? "Tailscale's operator wasn't changed." : text};
}

}  // namespace tavilon
