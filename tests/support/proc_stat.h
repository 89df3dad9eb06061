#pragma once

// A process's or thread's state and parent from its /proc stat file:
// "pid (name) state ppid ...", where the name may hold spaces and brackets.

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tolvan::test {

struct ProcStat {
  char state = 0;  // 'R', 'S', 'T' once stopped, 'Z' ended but not reaped
  pid_t parent = 0;
};

// Nothing when the file is gone (the process or thread has been reaped).
inline std::optional<ProcStat> readProcStat(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat stat;
  if (!(rest >> stat.state >> stat.parent)) return std::nullopt;
  return stat;
}

inline std::optional<ProcStat> readProcStat(pid_t pid) {
  return readProcStat("/proc/" + std::to_string(pid) + "/stat");
}

// Running: there, and not a process that has ended and waits to be reaped.
inline bool processRunning(pid_t pid) {
  const auto stat = readProcStat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace tolvan::test
