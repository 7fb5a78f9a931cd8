// CPU clocks, interleaved rounds and their summaries for the benchmarks that compare our code
// with a reference in the same run. Other work on the machine moves wall-clock figures far
// more than CPU time, and measuring both sides in turns, round after round, lets a change of
// load fall on both alike, so the ratio holds where the single figures do not.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tavilon::bench {

inline double seconds_of(timeval t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// User and system CPU, in seconds.
struct Cpu {
  double user = 0;
  double system = 0;

  double total() const { return user + system; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system}; }
  Cpu operator+(const Cpu& o) const { return {user + o.user, system + o.system}; }
};

// This process, every thread; with `children`, also every child it has waited for (and
// theirs, once waited for).
inline Cpu cpu_now(bool children) {
  Cpu cpu;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  cpu.user = seconds_of(usage.ru_utime);
  cpu.system = seconds_of(usage.ru_stime);
  if (children) {
    getrusage(RUSAGE_CHILDREN, &usage);
    cpu.user += seconds_of(usage.ru_utime);
    cpu.system += seconds_of(usage.ru_stime);
  }
  return cpu;
}

// This process's CPU in nanosecond steps (getrusage counts in ticks on some kernels), every
// thread, no children.
inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Summary {
  double min = 0;
  double median = 0;
};

inline Summary summarize(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const double median =
      n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;  // NOLINT
  return {samples.front(), median};
}

// Per-round figures of two sides measured in turns.
struct Paired {
  std::vector<double> a;
  std::vector<double> b;

  // a/b of each round: the load a round met falls on both of its halves.
  std::vector<double> ratios() const {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (b[i] > 0) out.push_back(a[i] / b[i]);
    }
    return out;
  }
};

// `rounds` rounds of a() and b(), each returning its own figure for the round. The side that
// goes first swaps every round (A B, B A, ...), so neither always meets the other's wake.
inline Paired interleave(int rounds, const std::function<double()>& a,
                         const std::function<double()>& b) {
  Paired out;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      out.a.push_back(a());
      out.b.push_back(b());
    } else {
      out.b.push_back(b());
      out.a.push_back(a());
    }
  }
  return out;
}

// "name  min X  median Y" with the figures scaled by `scale` and printed with `unit`.
inline void print_summary(const std::string& name, const std::vector<double>& samples, double scale,
                          const char* unit) {
  const Summary s = summarize(samples);
  std::printf("  %-28s min %9.3f %-3s  median %9.3f %s\n", name.c_str(), s.min * scale, unit,
              s.median * scale, unit);
}

}  // namespace tavilon::bench
