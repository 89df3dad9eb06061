/*
 * Tells whether the path this program was started from now holds a different file, and starts
 * whatever it holds.
 */
#include "app/program/shell/program_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/svc/process.h"
#include "platform/sys/private_file.h"

namespace tolvan::program {

ProgramFile ProgramFile::ofThisProcess() {
  std::error_code error;
  // Read at the start because Linux marks the link's text as deleted once the file is gone. On
  // failure the path stays empty: replaced() then says false and startAgain() returns ENOENT.
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return ProgramFile(error ? std::string() : path.string(), "/proc/self/exe");
}

ProgramFile::ProgramFile(std::string path, std::string running)
    : path_(std::move(path)), running_(std::move(running)) {}

bool ProgramFile::replaced() const {
  struct stat now {}, running {};
  // A path that is missing for the moment counts as not replaced.
  if (path_.empty() || ::stat(path_.c_str(), &now) != 0 || ::stat(running_.c_str(), &running) != 0) return false;
  // Device and inode together identify a file; an inode number alone can recur on another device.
  return now.st_dev != running.st_dev || now.st_ino != running.st_ino;
}

int ProgramFile::startAgain(const std::vector<std::string>& args) const {
  if (path_.empty()) return ENOENT;
  std::vector<std::string> argv{path_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The new window starts as the user started this one: with their umask.
  const mode_t kept = ::umask(sys::userUmask());
  // The umask belongs to the whole process, so the former one is put back right after the start,
  // whether it succeeded or not.
  const int error = svc::startDetached(argv);
  ::umask(kept);
  return error;
}

}  // namespace tolvan::program
