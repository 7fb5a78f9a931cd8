// Links, routes and programs that tests make inside a network namespace of their own.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavilon::testing {

// Whether this process sits in a fresh network namespace (only "lo" exists) where it may
// add links and routes; false on the host's own network.
bool in_private_namespace();

// Deletes every link but "lo"; only for a namespace in_private_namespace() vouched for.
void remove_links();

// Runs "ip ARGS"; true when it succeeded.
bool ip(const std::string& args);

// A tun (or tap) link that has a carrier while this object lives.
class TunLink {
 public:
  TunLink(const std::string& name, bool tap);
  ~TunLink();
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A harmless process (a copy of sleep) whose name is `name`; killed when this object goes.
class NamedProcess {
 public:
  explicit NamedProcess(const std::string& name);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace tavilon::testing
