/*
 * Helpers for tests in a private network namespace: check that only loopback is visible, delete
 * other links through the ip command, hold tun or tap links open, and start a copy of the idle
 * program under a chosen name. TunLink and NamedProcess tie each resource to the object's
 * lifetime, closing the descriptor or killing the process and removing its folder.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/network.h"

extern char** environ;

namespace tavilon::testing {

bool in_private_namespace() {
  const auto adapters = read_adapters();
  if (!adapters.ok()) return false;
  for (const Adapter& a : *adapters) {
    if (a.name != "lo") return false;
  }
  // /sys must show this namespace too, or the link facts read there would be another's.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
    if (entry.path().filename() != "lo") return false;
  }
  // A failed directory listing counts as not private; lo is brought up only once both checks pass.
  return !error && ip("link set lo up");
}

void remove_links() {
  const auto adapters = read_adapters();
  if (!adapters.ok()) return;
  for (const Adapter& a : *adapters) {
    if (a.name != "lo") ip("link del dev " + a.name);
  }
}

bool ip(const std::string& args) {
  return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// fd_ stays -1 when /dev/net/tun cannot be opened or the link cannot be made.
TunLink::TunLink(const std::string& name, bool tap) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return;
  ifreq request{};
  request.ifr_flags = static_cast<short>((tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
  // Longer names are cut to IFNAMSIZ - 1; the zeroed request supplies the terminating zero.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TunLink::~TunLink() {
  if (fd_ >= 0) ::close(fd_);
}

NamedProcess::NamedProcess(const std::string& name, const std::vector<std::string>& args,
                           int held) {
  char pattern[] = "/tmp/tavilon-proc-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  const std::string path = dir_ + "/" + name;
  std::error_code error;
  std::filesystem::copy_file(TAVILON_TEST_IDLE, path, error);
  if (error) return;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
  // argv[0] is the chosen name, so the process shows under it.
  std::vector<std::string> words = {name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Far above our own files, so that the copy is a new number without close-on-exec.
  if (held >= 0) ::posix_spawn_file_actions_adddup2(&actions, held, 100);
  pid_t pid;
  // pid_ is set only on success; dir_ is already set, so the destructor removes the folder even
  // when spawning fails.
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  ::posix_spawn_file_actions_destroy(&actions);
}

// Reaps the killed child so it leaves no zombie.
NamedProcess::~NamedProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
}

}  // namespace tavilon::testing
