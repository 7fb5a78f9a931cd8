#include "tailscale/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "locks/thread_safety.h"

extern char** environ;

// clone3 for a child that shares our memory and stack until exec, returning twice as vfork
// does; the negated errno when refused. In assembly: a call through syscall() would leave its
// return address on the stack the child goes on to use.
extern "C" [[gnu::returns_twice]] long tavilon_clone3_vfork(clone_args* args, size_t size);

namespace tavilon {
namespace {

constexpr int kStdoutPipeBytes = 1 << 20;  // the usual limit for unprivileged users
constexpr size_t kDefaultPipeBytes = 64 * 1024;

ExitStatus exit_status_of(int status) {
  if (WIFEXITED(status)) return {static_cast<uint32_t>(WEXITSTATUS(status)), 0};
  if (WIFSIGNALED(status)) {
    return {128u + static_cast<uint32_t>(WTERMSIG(status)), WTERMSIG(status)};
  }
  return {};
}

// What the child needs between vfork() and exec, made ready before: it shares our memory
// until then and may only make system calls.
struct ChildSetup {
  const char* program;
  char* const* argv;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int report_fd;  // takes the errno of a failed exec
};

// Moves `fd` to `target` for the program to keep.
bool hand_over(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;  // dup2 would keep close-on-exec
  return ::dup2(fd, target) == target;
}

// A system call as the child makes it: straight to the kernel, so no sanitizer's wrapper
// records it in the memory the child shares with us.
template <typename... Args>
long raw_call(long number, Args... args) {
  return ::syscall(number, args...);
}

// Most descriptors a system without /proc is searched to: a program's usual limit is far below.
constexpr uint64_t kMostDescriptors = 1 << 20;

}  // namespace

// Marked rather than closed, so a child's report pipe still takes a failed exec's errno. Raw
// system calls only (see raw_call).
[[gnu::no_sanitize_address, gnu::no_sanitize_thread]] void close_inherited_on_exec() {
  if (raw_call(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Before Linux 5.11 (5.9 without the flag): each open descriptor, as /proc lists them.
  const long dir =
      raw_call(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char entries[2048];
    long got;
    while ((got = raw_call(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        long fd = 0;
        for (const char* c = entry->d_name; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (fd > 2) raw_call(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
      }
    }
    raw_call(SYS_close, dir);
    if (got == 0) return;
  }
  // No /proc: every number up to the limit on descriptors.
  uint64_t limit[2] = {kMostDescriptors, kMostDescriptors};  // the kernel's rlimit64
  raw_call(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, limit);
  for (uint64_t fd = 3; fd < limit[0] && fd < kMostDescriptors; ++fd) {
    raw_call(SYS_fcntl, static_cast<long>(fd), F_SETFD, FD_CLOEXEC);
  }
}

namespace {

[[noreturn]] void run_child(const ChildSetup& setup) {
  // Every signal blocked: handlers (which would run on our shared stack) back to the default,
  // and the ones the tool should meet as on a fresh start too, even if we ignore them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    const bool fresh = sig == SIGPIPE || sig == SIGINT || sig == SIGQUIT || sig == SIGTERM ||
                       sig == SIGHUP || sig == SIGCHLD;
    if (!handled && !fresh) continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(sig, &plain, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::setpgid(0, 0) == 0 && hand_over(setup.stdin_fd, STDIN_FILENO) &&
      hand_over(setup.stdout_fd, STDOUT_FILENO) && hand_over(setup.stderr_fd, STDERR_FILENO) &&
      ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0) {
    close_inherited_on_exec();
    ::execve(setup.program, setup.argv, environ);
  }
  const int error = errno;
  [[maybe_unused]] const ssize_t reported = ::write(setup.report_fd, &error, sizeof error);
  ::_exit(127);
}

// vfork() rather than posix_spawn(): no stack of its own for the child to map and unmap,
// which each call would pay for with a TLB flush across the cores we ran on. Alone in its
// function so no variable of a larger one lives across the shared moment.
[[gnu::noinline]] pid_t start_child(const ChildSetup& setup) {
  const pid_t pid = vfork();
  if (pid == 0) run_child(setup);
  return pid;
}

// The child of start_cleared_child(): the kernel has set every handler back to the default,
// so only the signals the tool should meet as on a fresh start, even if we ignore them, are
// left to reset. Every call is a raw system call (see raw_call).
[[noreturn, gnu::no_sanitize_address, gnu::no_sanitize_thread]] void run_cleared_child(
    const ChildSetup& setup) {
  // The kernel's sigaction with everything zero: SIG_DFL, no flags, nothing masked.
  const unsigned long plain[4] = {};
  for (const int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
    raw_call(SYS_rt_sigaction, sig, plain, nullptr, sizeof plain[0]);
  }
  const auto hand_over_raw = [](int fd, int target) {
    if (fd == target) return raw_call(SYS_fcntl, fd, F_SETFD, 0) == 0;
    return raw_call(SYS_dup3, fd, target, 0) == target;
  };
  const unsigned long none = 0;
  if (raw_call(SYS_setpgid, 0, 0) == 0 && hand_over_raw(setup.stdin_fd, STDIN_FILENO) &&
      hand_over_raw(setup.stdout_fd, STDOUT_FILENO) &&
      hand_over_raw(setup.stderr_fd, STDERR_FILENO) &&
      raw_call(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) == 0) {
    close_inherited_on_exec();
    raw_call(SYS_execve, setup.program, setup.argv, environ);
  }
  const int reported = errno;
  raw_call(SYS_write, setup.report_fd, &reported, sizeof reported);
  raw_call(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Like start_child(), with the kernel clearing every handler in the child (Linux 5.5), which
// saves the child asking after each signal, and the child's pidfd made on the way. The
// negated errno when the system refuses: an older kernel (EINVAL, or ENOSYS before clone3),
// a filter that forbids the call (EPERM, ENOSYS).
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread]] long start_cleared_child(
    const ChildSetup& setup, int& pidfd) {
  clone_args args{};
  args.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND | CLONE_PIDFD;
  args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  const long pid = tavilon_clone3_vfork(&args, sizeof args);
  if (pid == 0) run_cleared_child(setup);
  return pid;
}

bool refused(long clone_result) {
  return clone_result == -ENOSYS || clone_result == -EPERM || clone_result == -EINVAL;
}

// The children started and not yet reaped, so the quit can end them: their owners are threads
// blocked on them, and the sign-in child has no thread at all. Process-wide, as the children
// are: one table for every ChildProcess. A child is in it from its start until it is reaped,
// and it is signalled and reaped only under the table's mutex, so nobody signals a child that
// another has reaped, whose pid may name a new process by then.
struct ChildTable {
  Mutex mutex;
  std::vector<pid_t> running TV_GUARDED_BY(mutex);
};

// Never destroyed: threads may start and reap children until the process ends.
ChildTable& child_table() {
  static ChildTable* const table = new ChildTable();
  return *table;
}

bool is_running(const ChildTable& table, pid_t pid) TV_REQUIRES(table.mutex) {
  return std::find(table.running.begin(), table.running.end(), pid) != table.running.end();
}

// Waits until `pid` has exited and leaves it unreaped, so it stays in the table meanwhile.
void wait_for_exit(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Reaps `pid`, which has exited, and takes it out of the table; false when the quit has reaped
// it already.
bool reap(pid_t pid, int* status) {
  ChildTable& table = child_table();
  MutexLock lock(table.mutex);
  if (!is_running(table, pid)) return false;
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  std::erase(table.running, pid);
  return true;
}

// A child that became another user (root, once a password prompt was answered) cannot be
// killed by us, and may run for long: it is reaped by a thread of its own, so whoever lets go
// of it never waits. Without a thread it stays a zombie until this process ends.
void reap_when_it_ends(pid_t pid) {
  try {
    std::thread([pid] {
      wait_for_exit(pid);
      int status = 0;
      reap(pid, &status);
    }).detach();
  } catch (const std::system_error&) {
  }
}

Result<UniqueFd> open_null_input() {
  UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input.valid()) return Error{system_error_text(errno)};
  return null_input;
}

// The read end of a pipe that already holds all of `input` and whose write end is closed.
// Filled before the child starts, so a child that never reads can neither block us nor, by
// exiting, raise SIGPIPE in this process.
Result<UniqueFd> filled_pipe(std::string_view input) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error{system_error_text(errno)};
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  if (input.size() > kDefaultPipeBytes &&
      ::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(input.size())) < 0) {
    return Error{system_error_text(errno)};
  }
  ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);  // the write end's own: a full pipe fails
  while (!input.empty()) {
    const ssize_t n = ::write(write_end.get(), input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{system_error_text(n < 0 ? errno : EIO)};
    input.remove_prefix(static_cast<size_t>(n));
  }
  return read_end;
}

}  // namespace

std::string system_error_text(int error_number) {
  return std::generic_category().message(error_number);
}

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : std::string();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         std::optional<std::string_view> input, ChildStart start) {
  // Close-on-exec everywhere: a child started by another thread at the same moment must not
  // inherit our pipe ends and hold them open.
  int out_pipe[2];
  int err_pipe[2];
  int report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error{system_error_text(errno)};
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  // A status of a large tailnet is megabytes: a roomier pipe takes it in a few turns rather
  // than one wake-up per 64 KiB. The system may refuse; the default size still works.
  ::fcntl(out_read.get(), F_SETPIPE_SZ, kStdoutPipeBytes);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Error{system_error_text(errno)};
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return Error{system_error_text(errno)};
  UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);
  Result<UniqueFd> child_input = input ? filled_pipe(*input) : open_null_input();
  if (!child_input) return Error{child_input.error()};

  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const ChildSetup setup{program_text.c_str(), argv.data(),     child_input->get(),
                         out_write.get(),      err_write.get(), report_write.get()};

  // No mask needed around clone3: the child runs no handler of ours, and this thread waits in
  // the kernel, where no handler runs either, until the child has exec'd or died.
  int pidfd = -1;
  long pid;
  {
    // Started and entered in the table in one step: none starts unseen by a quit.
    ChildTable& table = child_table();
    MutexLock lock(table.mutex);
    // Room first: a child that has started is always entered, whatever memory is left.
    table.running.reserve(table.running.size() + 1);
    pid = start == ChildStart::kVfork ? -ENOSYS : start_cleared_child(setup, pidfd);
    if (pid < 0 && refused(pid) && start != ChildStart::kCleared) {
      // No handler of ours may run in the child while it still shares our stack.
      sigset_t all_signals, caller_mask;
      sigfillset(&all_signals);
      pthread_sigmask(SIG_SETMASK, &all_signals, &caller_mask);
      pid = start_child(setup);
      pid = pid < 0 ? -errno : pid;
      pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    }
    if (pid < 0) return Error{system_error_text(static_cast<int>(-pid))};
    table.running.push_back(static_cast<pid_t>(pid));
  }

  ChildProcess child;
  child.pid_ = static_cast<pid_t>(pid);
  child.pidfd_ = UniqueFd(pidfd);
  // The report pipe ends without a word once exec has closed the child's end.
  report_write.reset();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return Error{system_error_text(exec_error)};  // the destructor reaps the child
  if (!child.pidfd_.valid()) {
    child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  kill();
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
}

bool ChildProcess::has_exited() const {
  if (pid_ < 0) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid_;
}

Result<ExitStatus> ChildProcess::wait_status() {
  if (pid_ < 0) return Error{system_error_text(ECHILD)};
  wait_for_exit(pid_);
  int status = 0;
  const bool reaped = reap(pid_, &status);
  pid_ = -1;
  pidfd_.reset();
  if (!reaped) return Error{system_error_text(ECHILD)};
  return exit_status_of(status);
}

Result<uint32_t> ChildProcess::wait() {
  const Result<ExitStatus> status = wait_status();
  if (!status) return Error{status.error()};
  return status->code;
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  bool signalled;
  {
    ChildTable& table = child_table();
    MutexLock lock(table.mutex);
    // Still in the table, so not reaped: its pid (the group's id) cannot have been reused.
    signalled = is_running(table, pid_);
    if (signalled) {
      ::kill(-pid_, SIGKILL);
      signalled = ::kill(pid_, SIGKILL) == 0 || errno != EPERM;
      if (!signalled) reap_when_it_ends(pid_);
    }
  }
  if (signalled) {
    wait_for_exit(pid_);
    int status = 0;
    reap(pid_, &status);
  }
  pid_ = -1;
  pidfd_.reset();
}

namespace {

// Takes `mutex` and never lets it go. The analysis cannot follow a lock held past the function
// that took it, so this line alone is left out of it: to its caller the mutex is held from here.
TV_NO_THREAD_SAFETY_ANALYSIS void hold_for_good(Mutex& mutex) TV_ASSERT_CAPABILITY(mutex) {
  mutex.lock();
}

// The table's mutex is taken for good: every thread that would start, signal or reap a child
// from now on waits for the process to end, so nothing acts on what the kills did to its run.
void end_children_for_good(std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kLookAgain{2};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildTable& table = child_table();
  hold_for_good(table.mutex);
  std::vector<pid_t> signalled;
  for (const pid_t pid : table.running) {
    ::kill(-pid, SIGKILL);
    if (::kill(pid, SIGKILL) == 0 || errno != EPERM) signalled.push_back(pid);
  }
  for (;;) {
    for (size_t i = 0; i < signalled.size();) {
      int status = 0;
      const pid_t got = ::waitpid(signalled[i], &status, WNOHANG);
      if (got == 0 || (got < 0 && errno == EINTR)) {
        ++i;
        continue;
      }
      std::erase(table.running, signalled[i]);
      signalled.erase(signalled.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (signalled.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kLookAgain);
  }
}

}  // namespace

// The quit and a signal that cuts a hanging quit short may both come here: the later one waits
// for the first one's end, which is bounded, not for the mutex that end holds for good.
void end_all_children(std::chrono::milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, end_children_for_good, limit);
}

}  // namespace tavilon
