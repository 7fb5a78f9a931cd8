// Signing in: runs the tool's interactive sign-in, listens to both of its outputs for the
// sign-in address (or, when it exits without one, for its refusal), and keeps the child running
// until the next sign-in; the passes watch the kept child's end.
#include <poll.h>

#include <cerrno>
#include <string>
#include <utility>

#include "engine/pass.h"
#include "tailscale/cli_ops.h"
#include "tailscale/errors.h"
#include "tailscale/signin_output.h"
#include "tailscale/status.h"

namespace tavilon {

namespace {

constexpr size_t kChannelLines = 32;
constexpr std::string_view kAddressMarker = "https://";

struct Heard {
  SigninHeard output;
  bool outputs_ended = false;  // the wait ended before its deadline without an address
};

// Starts the readers on `own`, which the channel no longer counts once they have their copies,
// and listens for the address.
Heard listen_for_address(ChildProcess& child, SigninSender own, SigninReceiver& receiver,
                         std::chrono::milliseconds wait) {
  {
    const SigninSender sender = std::move(own);
    (void)start_signin_readers(child, sender);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Heard heard;
  heard.output = wait_for_signin_address(receiver, deadline);
  heard.outputs_ended = !heard.output.address && std::chrono::steady_clock::now() < deadline;
  return heard;
}

// Waits until a child whose outputs have ended has exited, `limit` at most, polling its exit
// descriptor; whether it has. The descriptor is -1 where the system offers none: then as if
// it lingered.
bool exits_within(const ChildProcess& child, std::chrono::milliseconds limit) {
  pollfd exited{child.exit_fd(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&exited, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// How a child whose outputs have ended ended, once it has exited; none when it lingers.
std::optional<ExitStatus> end_after_output(ChildProcess& child) {
  if (!exits_within(child, periods::kSignInExitAfterOutput)) return std::nullopt;
  Result<ExitStatus> end = child.wait_status();
  if (!end) return std::nullopt;
  return *end;
}

// The sentence of a sign-in the tool refused, from what it said, cleaned and cut as any
// failed run's words are; empty when it said nothing.
std::string refusal_sentence(std::string said, const ChangeRights& rights) {
  CliOutput out;
  out.stderr_text = std::move(said);
  return describe_cli_error(extract_cli_error_text(out), rights);
}

// The sentence of a sign-in that failed having said nothing.
std::string silent_failure_sentence(uint32_t code) {
  return "Tailscale's sign-in ended without an answer (exit status " + std::to_string(code) + ").";
}

// The sentence of a sign-in that a signal ended.
std::string signal_sentence(int signal) {
  const std::string name = signal_name(signal);
  return "Tailscale's sign-in was ended by signal " + std::to_string(signal) +
         (name.empty() ? "" : " (" + name + ")") + ".";
}

// Why a sign-in that ended failed, as the user reads it; none when it ended well. A signal cut
// the tool short, so what it said until then is no answer. Through the password prompt the tool
// ran as root, so a refusal there is not about the operator.
std::optional<std::string> failure_sentence(Engine& engine, const ExitStatus& end, std::string said,
                                            bool through_prompt) {
  if (end.signal != 0) return signal_sentence(end.signal);
  if (end.code == 0) return std::nullopt;
  if (through_prompt && password_prompt_refused(end.code)) return std::string(kPromptRefused);
  std::string refused =
      refusal_sentence(std::move(said), through_prompt ? ChangeRights{} : change_rights(engine));
  // A tool that fails without a word still failed: no page is coming to wait for.
  if (refused.empty()) refused = silent_failure_sentence(end.code);
  return refused;
}

// The busy text from a sign-in's start until it is known how it went; its end shows, in the
// same publish, whether a sign-in is under way: this one when it went on, else none, as the one
// before it was stopped.
class SignInBusy {
 public:
  SignInBusy(Engine& engine, uint64_t number) : engine_(engine), number_(number) {
    set_busy(engine_, "Opening Tailscale sign-in…");
  }
  ~SignInBusy() { end(); }
  SignInBusy(const SignInBusy&) = delete;
  SignInBusy& operator=(const SignInBusy&) = delete;

  // `open_by_hand`: the address the browser did not take.
  void under_way(std::optional<std::string> open_by_hand) {
    under_way_ = SigningIn{std::move(open_by_hand), number_};
  }
  void end() {
    if (ended_) return;
    ended_ = true;
    publish(engine_, [&](Snapshot& s) {
      s.busy.reset();
      // One begun later shows its own.
      if (!s.signing_in || s.signing_in->number < number_) s.signing_in = under_way_;
    });
  }

 private:
  Engine& engine_;
  const uint64_t number_;
  std::optional<SigningIn> under_way_;
  bool ended_ = false;
};

void log_failure(Engine& engine, const std::string& sentence) {
  log_event(engine, "error", "Couldn't sign in to Tailscale: " + sentence);
}

// The status's pending address; only an https: one goes to the browser.
std::optional<std::string> status_address(const std::filesystem::path& tool) {
  const Result<Status> status = cli_status(tool);
  if (!status || status->auth_url.rfind(kAddressMarker, 0) != 0) return std::nullopt;
  return status->auth_url;
}

}  // namespace

Result<std::optional<std::string>> sign_in(Engine& engine, const SignIn& how) {
  const auto tool = resolve_tailscale_path(engine.tailscale_path_cache);
  if (!tool) return Error{kNotInstalled};
  // Another account's sign-in makes a new profile, which names no operator; Tailscale then
  // refuses this account partway. Through the password prompt the new profile keeps it.
  const bool through_prompt = how.new_account && !engine.account.root;
  if (through_prompt && !is_runnable_file(how.pkexec)) {
    return Error{"To sign in with another account, run this in a terminal: " +
                 operator_login_command(engine.account.login)};
  }
  // The node signed in now, if any: a sign-in to change accounts is not done while Tailscale
  // still shows it.
  std::string former_node;
  if (how.new_account) {
    const TailscaleInfo shown = copy_snapshot(engine).tailscale;
    if (!shown.self_id.empty() && shows_signed_in(BackendState(shown.backend_state))) {
      former_node = shown.self_id;
    }
  }
  // Released here, outside the mutex: releasing kills the child and reaps it.
  uint64_t number = 0;
  engine.memory.begin_signin(&number).reset();

  SignInBusy busy(engine, number);
  Result<ChildProcess> child = through_prompt
                                   ? start_operator_login(how.pkexec, *tool, engine.account.login)
                                   : start_signin(*tool, how.new_account);
  if (!child) return Error{"could not start Tailscale sign-in"};
  auto [sender, receiver] = make_signin_channel(kChannelLines);
  Heard heard = listen_for_address(*child, std::move(sender), receiver,
                                   through_prompt ? how.prompt_wait : how.wait);
  if (heard.outputs_ended) {
    if (const std::optional<ExitStatus> end = end_after_output(*child)) {
      // The user dismissed the prompt: nothing to keep in the log.
      if (through_prompt && password_prompt_refused(end->code)) return Error{kPromptRefused};
      if (std::optional<std::string> failed =
              failure_sentence(engine, *end, std::move(heard.output.said), through_prompt)) {
        log_failure(engine, *failed);
        return Error{*failed};
      }
    }
  }
  std::optional<std::string> address = std::move(heard.output.address);
  if (!address) address = status_address(*tool);

  // Said only once the opener has taken the address; where it could not, the sign-in view
  // offers it to open by hand (the opener's words may hold it: they go nowhere).
  const bool opened = address && how.open_address && how.open_address(*address).ok();
  if (opened) log_event(engine, "info", "Opened the Tailscale sign-in page in your browser.");
  // Shown before it is kept, so a pass that sees it end or done clears what it shows.
  busy.under_way(opened ? std::nullopt : address);
  busy.end();
  engine.memory
      .keep_signin(KeptSignIn{.child = std::move(*child),
                              .words = SigninWords(std::move(receiver)),
                              .through_prompt = through_prompt,
                              .signed_in = false,
                              .number = number},
                   std::move(former_node))
      .reset();

  quiet_for(engine, periods::kQuietAfterSignIn);
  engine.monitor_wake.notify();
  return address;
}

std::optional<EndedSignIn> take_ended_signin(Engine& engine) {
  std::optional<EndedSignIn> ended = engine.memory.take_ended_signin();
  if (!ended) return std::nullopt;
  // Its outputs end with it, but for what it started and left holding them.
  ended->said =
      ended->sign_in.words.said(std::chrono::steady_clock::now() + periods::kSignInExitAfterOutput);
  // At the quit, which ends every child, the reap waits for the process's end: a sign-in the
  // quit ended is never told of.
  const Result<ExitStatus> end = ended->sign_in.child.wait_status();
  if (!end) return std::nullopt;
  ended->end = *end;
  return ended;
}

void report_signin_end(Engine& engine, EndedSignIn ended, bool signed_in, const std::string& node) {
  const uint64_t number = ended.sign_in.number;
  std::optional<std::string> failed;
  // Ended after the sign-in was done, or a newer sign-in is under way: nothing to tell.
  if (!ended.sign_in.signed_in && !shows_signin_done(ended.former_node, signed_in, node) &&
      engine.memory.signin_is(ended)) {
    failed =
        failure_sentence(engine, ended.end, std::move(ended.said), ended.sign_in.through_prompt);
  }
  if (failed) log_failure(engine, *failed);
  const int64_t at = engine.clock->wall_unix_ms();
  publish(engine, [&](Snapshot& s) {
    if (s.signing_in && s.signing_in->number == number) s.signing_in.reset();
    if (failed) s.sign_in_failure = SignInFailure{*failed, at};
  });
}

}  // namespace tavilon
