// A child process with its standard output and error on pipes. The child leads a process
// group of its own, so releasing it kills whatever it started too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace tavilon {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  uint32_t code = 0;  // the exit code; 128 + `signal` when a signal ended it
  int signal = 0;     // the signal that ended it; 0 when it exited
};

// How the child starts. Tests choose one; the program takes the first the system allows.
enum class ChildStart {
  kFastest,  // kCleared, or kVfork where the system refuses it
  kCleared,  // clone3 with every handler cleared by the kernel (Linux 5.5), or an error
  kVfork,    // vfork, the child setting each handler back to the default itself
};

class ChildProcess {
 public:
  // Starts `program` (no shell, no PATH search) with `args` after argv[0] and both outputs on
  // new pipes. Standard input is /dev/null, or with `input` a pipe that holds it whole and then
  // ends, so nothing is written to the child while it runs (a pipe holds up to 1 MiB). The
  // program gets those three streams and no other descriptor of this process, whoever opened
  // it and however. The error is the system's reason.
  static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    std::optional<std::string_view> input = std::nullopt,
                                    ChildStart start = ChildStart::kFastest);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process group and reaps the child unless it was reaped already. A child that
  // runs as another user now (root, after a password prompt) cannot be killed: it is reaped
  // whenever it ends, and releasing it does not wait.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Becomes readable once the child has exited; -1 when the system offers none.
  int exit_fd() const { return pidfd_.get(); }
  // True once the child has exited; leaves it unreaped, so its group id stays reserved.
  bool has_exited() const;
  // Reaps the child, waiting for it: how it ended.
  Result<ExitStatus> wait_status();
  // The same, as an exit code: 128 + the signal number when a signal ended it.
  Result<uint32_t> wait();
  // SIGKILL to the whole group, then reaps the child (or leaves that to a thread of its own
  // when the child may not be signalled). Errors are ignored.
  void kill();

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// The text of an errno value.
std::string system_error_text(int error_number);

// The name a signal goes by ("SIGKILL" for 9); empty for one without a name.
std::string signal_name(int signal);

// Marks every descriptor above the standard streams close-on-exec. Whoever started us and the
// libraries we load (GTK and WebKit among them) leave descriptors open across exec, and no
// program started from this process, by us or by them, should get one. Raw system calls only:
// a child between vfork and exec calls it too.
void close_inherited_on_exec();

// Ends every child this process started and has not reaped: SIGKILL to each one's group, then
// each reaped, waiting at most `limit` in all. A child that runs as another user now (root,
// after a password prompt) cannot be signalled: it is left to end by itself. For the quit,
// just before the process ends: from then on a thread that would start, signal or reap a child
// waits for that end, so none acts on what became of its child. Only the first call acts; a
// later one waits until it is done.
void end_all_children(std::chrono::milliseconds limit);

}  // namespace tavilon
