#pragma once

// A process's CPU and its threads' wake-ups over a stretch of wall time,
// read from /proc, for the benchmarks of what a program costs while idle.

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::bench {

inline std::string slurpProc(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline long long procStatusField(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + name.size() + 1);
}

// CPU seconds and context switches (each a thread that slept and was woken,
// or was made to give way) of each thread, with its name.
struct ThreadUsage {
  double cpu = 0;
  long long switches = 0;
  std::string name;
};
struct Usage {
  std::map<std::string, ThreadUsage> byThread;  // by thread id
  // The process's own totals, its ended threads' included, where it can
  // read them (getrusage of itself); they then stand for the sum.
  std::optional<ThreadUsage> whole;
};

inline Usage usageOf(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return u;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    const std::string status = slurpProc(task + "/status");
    ThreadUsage& t = u.byThread[e->d_name];
    t.switches = procStatusField(status, "voluntary_ctxt_switches") +
                 procStatusField(status, "nonvoluntary_ctxt_switches");
    t.name = slurpProc(task + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    t.cpu = double(std::atoll(slurpProc(task + "/schedstat").c_str())) / 1e9;  // ns on a processor
  }
  ::closedir(d);
  return u;
}

struct Cost {
  double corePercent = 0, wakeupsPerSecond = 0, seconds = 0;
  std::string wakers;  // the threads that woke most
};

// Over the threads alive at the stretch's end, each from its count at the
// start (or from none, if it began meanwhile): a thread that ended during
// the stretch takes its counts with it, which a sum of the two ends'
// totals would subtract.
inline Cost costOf(const Usage& a, const Usage& b, double seconds) {
  double cpu = 0;
  long long switches = 0;
  std::map<std::string, long long> byName;
  for (const auto& [tid, t] : b.byThread) {
    const auto was = a.byThread.find(tid);
    const ThreadUsage before = was == a.byThread.end() ? ThreadUsage{} : was->second;
    cpu += t.cpu - before.cpu;
    switches += t.switches - before.switches;
    byName[t.name] += t.switches - before.switches;
  }
  if (a.whole && b.whole) {
    cpu = b.whole->cpu - a.whole->cpu;
    switches = b.whole->switches - a.whole->switches;
  }
  Cost c{cpu * 100 / seconds, double(switches) / seconds, seconds, ""};
  std::vector<std::pair<long long, std::string>> woke;
  for (const auto& [name, d] : byName)
    if (d > 0) woke.push_back({d, name});
  std::sort(woke.rbegin(), woke.rend());
  for (std::size_t i = 0; i < woke.size() && i < 6; ++i) {
    char item[96];
    std::snprintf(item, sizeof item, "%s%s %.1f/s", i ? ", " : "", woke[i].second.c_str(),
                  double(woke[i].first) / seconds);
    c.wakers += item;
  }
  return c;
}

}  // namespace tolvan::bench
