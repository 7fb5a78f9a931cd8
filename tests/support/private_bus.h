// A D-Bus daemon of the test's own and the stand-in services on it, so nothing a test does
// reaches the machine's buses.
#pragma once

#include <signal.h>
#include <stdio.h>

#include <optional>
#include <string>

#include "support/test.h"

namespace tavilon::test {

// A child whose first lines of standard output the test reads; killed on destruction.
class Child {
 public:
  explicit Child(const std::string& command) : out_(::popen(("exec " + command).c_str(), "r")) {}
  ~Child() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (out_) ::pclose(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string line() {
    char buffer[1024];
    if (!out_ || !::fgets(buffer, sizeof buffer, out_)) return "";
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  void set_pid(pid_t pid) { pid_ = pid; }

  // A stand-in's first line, "ready PID", once it owns its name; false for anything else.
  bool ready() {
    const std::string first = line();
    if (!first.starts_with("ready ")) return false;
    set_pid(static_cast<pid_t>(std::stol(first.substr(6))));
    return true;
  }

 private:
  FILE* out_;
  pid_t pid_ = -1;
};

// dbus-daemon listening in `dir`, with nothing to start on demand: a missing service stays
// missing. Ended with the object.
class PrivateBus {
 public:
  explicit PrivateBus(const TempDir& dir) {
    const auto config = dir.write(
        "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir=" +
            dir.path().string() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n");
    daemon_.emplace("dbus-daemon --nofork --print-address=1 --print-pid=1 --config-file=" +
                    config.string());
    address_ = daemon_->line();
    daemon_->set_pid(static_cast<pid_t>(std::stol("0" + daemon_->line())));
  }

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  std::optional<Child> daemon_;
  std::string address_;
};

}  // namespace tavilon::test
