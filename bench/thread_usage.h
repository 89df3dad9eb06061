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

// CPU seconds and context switches, summed over the threads (each switch is
// a thread that slept and was woken, or was made to give way), by thread
// name too.
struct Usage {
  double cpu = 0;
  long long switches = 0;
  std::map<std::string, long long> byName;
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
    const long long n = procStatusField(status, "voluntary_ctxt_switches") +
                        procStatusField(status, "nonvoluntary_ctxt_switches");
    u.switches += n;
    std::string name = slurpProc(task + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    u.byName[name] += n;
    u.cpu += double(std::atoll(slurpProc(task + "/schedstat").c_str())) / 1e9;  // ns on a processor
  }
  ::closedir(d);
  return u;
}

struct Cost {
  double corePercent = 0, wakeupsPerSecond = 0, seconds = 0;
  std::string wakers;  // the threads that woke most
};

inline Cost costOf(const Usage& a, const Usage& b, double seconds) {
  Cost c{(b.cpu - a.cpu) * 100 / seconds, double(b.switches - a.switches) / seconds, seconds, ""};
  std::vector<std::pair<long long, std::string>> woke;
  for (const auto& [name, n] : b.byName) {
    const auto was = a.byName.find(name);
    const long long d = n - (was == a.byName.end() ? 0 : was->second);
    if (d > 0) woke.push_back({d, name});
  }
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
