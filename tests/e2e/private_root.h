#pragma once

// The Debian package packed from this build tree and installed into a
// private root (dpkg --root, its maintainer scripts told so by DPKG_ROOT),
// whose folders are laid over the machine's in the test's own mount
// namespace so that the installed paths resolve; removed and purged, and
// what of it stayed in the root listed.

#include <sys/mount.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tolvan::test {

// Runs a command to its end; its exit code (-1 when it did not end or died),
// and its output in `output`.
inline int runToEnd(const QString& program, const QStringList& arguments, std::string& output,
                    int limitMs = 300000) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForFinished(limitMs)) {
    process.kill();
    process.waitForFinished(5000);
    output = "did not end: " + process.readAll().toStdString();
    return -1;
  }
  output = process.readAll().toStdString();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

class PrivateRoot {
 public:
  using path = std::filesystem::path;

  ~PrivateRoot() { uncover(); }

  bool valid() const { return packed_.isValid() && root_.isValid(); }
  path root() const { return root_.path().toStdString(); }

  // Packs the package of the tree whose CPack configuration is `config`, as
  // `version` when given (else the tree's own); the .deb, or empty with the
  // reason in `output`.
  path pack(const char* config, std::string& output, const std::string& version = {}) const {
    QStringList arguments{"-G", "DEB", "--config", config, "-B", packed_.path()};
    if (!version.empty())
      arguments << "-D" << QString::fromStdString("CPACK_PACKAGE_VERSION=" + version);
    std::vector<path> before;
    for (const auto& entry : std::filesystem::directory_iterator(packed_.path().toStdString()))
      before.push_back(entry.path());
    if (runToEnd("cpack", arguments, output) != 0) return {};
    for (const auto& entry : std::filesystem::directory_iterator(packed_.path().toStdString()))
      if (entry.path().extension() == ".deb" &&
          std::find(before.begin(), before.end(), entry.path()) == before.end())
        return entry.path();
    return {};
  }

  // An empty package database, and the machine's accounts, which the
  // package's scripts add its group to.
  void prepare() const {
    namespace fs = std::filesystem;
    for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc"})
      fs::create_directories(root() / folder);
    std::ofstream(root() / "var/lib/dpkg/status").flush();
    for (const char* file : {"passwd", "group", "shadow", "gshadow"})
      fs::copy_file(fs::path("/etc") / file, root() / "etc" / file,
                    fs::copy_options::overwrite_existing);
  }

  // dpkg on the root.
  int dpkg(const QStringList& arguments, std::string& output) const {
    return runToEnd("dpkg",
                    QStringList{"--root=" + root_.path(), "--force-script-chrootless",
                                "--force-depends", "--log=/dev/null"} +
                        arguments,
                    output);
  }

  // The root's `folder` (absolute, as the machine names it) over the
  // machine's, read-only, what the machine has there showing through.
  bool overlay(const std::string& folder, std::string& error) {
    const std::string options =
        "ro,lowerdir=" + (root() / folder.substr(1)).string() + ":" + folder;
    return mount("overlay", folder, "overlay", MS_RDONLY, options.c_str(), error);
  }
  // The root's file `file` (absolute) bound over the machine's.
  bool bind(const std::string& file, std::string& error) {
    return mount((root() / file.substr(1)).string(), file, "none", MS_BIND, nullptr, error);
  }
  // Undoes overlay() and bind(), last first.
  void uncover() {
    while (!mounted_.empty()) {
      ::umount2(mounted_.back().c_str(), MNT_DETACH);
      mounted_.pop_back();
    }
  }

  // What in the root names the package: its files, the unit and its
  // enablement, dpkg's records of it, the service's state. Its group stays,
  // as Debian keeps system groups (files may still carry their ids).
  std::vector<std::string> leftovers() const {
    namespace fs = std::filesystem;
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find("tolvan") != std::string::npos || name.find("Tolvan") != std::string::npos)
        left.push_back(fs::relative(it->path(), root()).string());
    }
    return left;
  }

 private:
  bool mount(const std::string& source, const std::string& target, const char* type,
             unsigned long flags, const char* options, std::string& error) {
    if (::mount(source.c_str(), target.c_str(), type, flags, options) != 0) {
      error = target + ": " + std::strerror(errno);
      return false;
    }
    mounted_.push_back(target);
    return true;
  }

  QTemporaryDir packed_, root_;
  std::vector<std::string> mounted_;
};

}  // namespace tolvan::test
