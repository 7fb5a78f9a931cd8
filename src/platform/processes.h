// The programs running on this computer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavilon {

// One running process.
struct Process {
  int pid = 0;
  int parent = 0;                 // the parent's pid; 0 when unknown
  std::string name;               // the command name, which the system cuts at 15 bytes
  std::string file_name;          // the executable's file name, whole; empty where unreadable
  std::vector<std::string> args;  // the command line as it is in memory, its first 4 KiB

  bool operator==(const Process&) const = default;
};

// Every running process, at most the first 32,768 that /proc lists.
std::vector<Process> read_processes();

// For every running process its command name and its executable's file name (where the
// system lets us read it), sorted, without duplicates. Empty when nothing can be read.
std::vector<std::string> read_process_names();

// The tun and tap links of this network namespace that process `pid` holds open, by name (the
// Linux counterpart of a VPN adapter's label). Nothing when its open files cannot be read:
// another user's process (a VPN's runs as root), or one that has ended.
std::optional<std::vector<std::string>> read_held_links(int pid);

// The process that pppd recorded as the one running the ppp link `link`; nothing without
// such a record.
std::optional<int> read_ppp_pid(const std::string& link);

}  // namespace tavilon
