// Links, routes and programs that tests make inside a network namespace of their own.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tavilon::testing {

// Whether this process sits in a fresh network namespace (only "lo" exists) where it may
// add links and routes; false on the host's own network.
bool in_private_namespace();

// Deletes every link but "lo"; only for a namespace in_private_namespace() vouched for.
void remove_links();

// Runs "ip ARGS"; true when it succeeded.
bool ip(const std::string& args);

// Skips each test outside a private namespace (a program registered with
// tavilon_netns_test runs in one) and removes the links a test made after it.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_namespace()) {
      GTEST_SKIP() << "needs a network namespace of its own (run through in_netns.sh)";
    }
    private_ = true;
  }
  // Leaves the namespace as it was for the next test of this process.
  void TearDown() override {
    if (private_) remove_links();
  }

 private:
  bool private_ = false;
};

// A tun (or tap) link that has a carrier while this object lives.
class TunLink {
 public:
  TunLink(const std::string& name, bool tap);
  ~TunLink();
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A harmless process whose executable is named `name`, run with `args` after its name and, when
// `held` is an open file of ours, holding that file open too; killed when this object goes.
class NamedProcess {
 public:
  explicit NamedProcess(const std::string& name, const std::vector<std::string>& args = {},
                        int held = -1);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace tavilon::testing
