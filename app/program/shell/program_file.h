#pragma once

// The program file a window runs, named when it starts: after a package
// upgrade that path holds the new program while this process still runs
// the old one, and a window that restarts itself starts what the path holds.

#include <string>
#include <vector>

namespace tolvan::program {

class ProgramFile {
 public:
  // The file this process was started from.
  static ProgramFile ofThisProcess();
  // `path` is the file's name; `running` what the process runs (the
  // process's own /proc/self/exe, which names it even once it is replaced).
  ProgramFile(std::string path, std::string running);

  const std::string& path() const { return path_; }
  // Whether the path now names another file than the running program.
  bool replaced() const;
  // Starts what the path holds with `args`, as nobody's child here: 0, or
  // the errno of the failure.
  int startAgain(const std::vector<std::string>& args) const;

 private:
  std::string path_;
  std::string running_;
};

}  // namespace tolvan::program
