#pragma once

// The Debian package packed from this build tree and installed into a
// private root, in either of two forms: a root of its own (dpkg --root, its
// maintainer scripts told so by DPKG_ROOT) whose folders are laid over the
// machine's in the test's own mount namespace so that the installed paths
// resolve; or writable layers over the machine's folders there, which dpkg
// and apt-get change as they would the machine. Removed and purged, what of
// it stayed in the root is listed.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// Packs the package of the tree whose CPack configuration is `config` into
// `folder`, as `version` when given (else the tree's own); the new .deb, or
// empty with the reason in `output`.
inline std::filesystem::path packDeb(const char* config, const QString& folder, std::string& output,
                                     const std::string& version = {}) {
  namespace fs = std::filesystem;
  QStringList arguments{"-G", "DEB", "--config", config, "-B", folder};
  if (!version.empty())
    arguments << "-D" << QString::fromStdString("CPACK_PACKAGE_VERSION=" + version);
  std::vector<fs::path> before;
  for (const auto& entry : fs::directory_iterator(folder.toStdString()))
    before.push_back(entry.path());
  if (runToEnd("cpack", arguments, output) != 0) return {};
  for (const auto& entry : fs::directory_iterator(folder.toStdString()))
    if (entry.path().extension() == ".deb" &&
        std::find(before.begin(), before.end(), entry.path()) == before.end())
      return entry.path();
  return {};
}

// The compressor of `deb`'s files as dpkg-deb's -Z names it (its data
// member's suffix), or empty when `ar` finds no such member.
inline std::string debCompression(const std::filesystem::path& deb) {
  std::string members;
  if (runToEnd("ar", {"t", QString::fromStdString(deb.string())}, members) != 0) return {};
  static const std::map<std::string, std::string> compressors{
      {"data.tar", "none"}, {"data.tar.gz", "gzip"}, {"data.tar.xz", "xz"}, {"data.tar.zst", "zstd"}};
  std::istringstream lines(members);
  for (std::string member; std::getline(lines, member);)
    if (const auto found = compressors.find(member); found != compressors.end()) return found->second;
  return {};
}

// `deb` unpacked and packed again into `folder` as the release `to`: its
// control file says so, each program of `programs` (paths inside the
// package) has the build's version `from` in its texts (C strings, and Qt's
// UTF-16 literals) replaced by `to`, which is as long, and each file of
// `files` (path inside the package, contents) replaced. A real newer build
// compiles its version in the same way. The new .deb, or empty with the
// reason in `output`.
inline std::filesystem::path repackDeb(const std::filesystem::path& deb, const QString& folder,
                                       const std::string& from, const std::string& to,
                                       const std::vector<std::string>& programs,
                                       const std::map<std::string, std::string>& files,
                                       std::string& output) {
  namespace fs = std::filesystem;
  if (from.size() != to.size()) {
    output = "the new version is not as long as " + from;
    return {};
  }
  const fs::path tree = fs::path(folder.toStdString()) / ("tree-" + to);
  fs::remove_all(tree);
  if (runToEnd("dpkg-deb", {"-R", QString::fromStdString(deb.string()), QString::fromStdString(tree.string())},
               output) != 0)
    return {};
  const auto readAll = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto writeAll = [](const fs::path& file, const std::string& bytes) {
    const auto mode = fs::status(file).permissions();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(file, mode);
  };
  const auto wide = [](const std::string& text) {
    std::string out;
    for (char c : text) out += {c, '\0'};
    return out + std::string(2, '\0');
  };
  std::vector<std::string> changed;
  for (const std::string& program : programs) {
    std::string bytes = readAll(tree / program);
    int found = 0;
    for (const auto& [old, now] : {std::pair{from + '\0', to + '\0'}, std::pair{wide(from), wide(to)}})
      for (size_t at = bytes.find(old); at != std::string::npos; at = bytes.find(old, at + now.size())) {
        bytes.replace(at, old.size(), now);
        ++found;
      }
    if (found == 0) {
      output = program + " holds no version text " + from;
      return {};
    }
    writeAll(tree / program, bytes);
    changed.push_back(program);
  }
  for (const auto& [file, bytes] : files) {
    writeAll(tree / file, bytes);
    changed.push_back(file);
  }
  std::string control = readAll(tree / "DEBIAN/control");
  const size_t line = control.find("\nVersion: ");
  if (line == std::string::npos) {
    output = "the control file names no version";
    return {};
  }
  const size_t end = control.find('\n', line + 1);
  control.replace(line, end - line, "\nVersion: " + to);
  writeAll(tree / "DEBIAN/control", control);
  // The digests dpkg records of the files that changed.
  std::string sums = readAll(tree / "DEBIAN/md5sums"), kept;
  std::istringstream lines(sums);
  for (std::string entry; std::getline(lines, entry);) {
    const std::string name = entry.size() > 34 ? entry.substr(34) : std::string();
    if (std::find(changed.begin(), changed.end(), name) == changed.end()) {
      kept += entry + "\n";
      continue;
    }
    const QByteArray data = QByteArray::fromStdString(readAll(tree / name));
    kept += QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toStdString() + "  " + name + "\n";
  }
  writeAll(tree / "DEBIAN/md5sums", kept);
  // Compressed as the build packed it: dpkg-deb's own default, xz, took
  // about 26 CPU-seconds of the road's 66 (gzip 8).
  const std::string compressor = debCompression(deb);
  if (compressor.empty()) {
    output = "no data member dpkg-deb could compress again in " + deb.string();
    return {};
  }
  const fs::path out = fs::path(folder.toStdString()) / ("tolvan-vpn_" + to + "_repacked.deb");
  if (runToEnd("dpkg-deb", {"--root-owner-group", "-Z" + QString::fromStdString(compressor), "-b",
                            QString::fromStdString(tree.string()), QString::fromStdString(out.string())},
               output) != 0)
    return {};
  fs::remove_all(tree);
  return out;
}

// What in `root` is named for the package, or lies in a folder that is: its
// files, the unit and its enablement, dpkg's records of it, the service's
// state, what was written in its folders. Whiteouts, the marks of what an
// overlay's layer removed, are not. Its group stays, as Debian keeps system
// groups (files may still carry their ids).
inline std::vector<std::string> namedForThePackage(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> left;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = fs::relative(it->path(), root).string();
    std::error_code unread;
    if (fs::is_character_file(it->symlink_status(unread))) continue;
    if (name.find("tolvan") != std::string::npos || name.find("Tolvan") != std::string::npos)
      left.push_back(name);
  }
  std::ifstream status(root / "var/lib/dpkg/status");
  for (std::string line; std::getline(status, line);)
    if (line == "Package: tolvan-vpn") left.push_back("var/lib/dpkg/status: " + line);
  return left;
}

class PrivateRoot {
 public:
  using path = std::filesystem::path;

  ~PrivateRoot() { uncover(); }

  bool valid() const { return packed_.isValid() && root_.isValid(); }
  path root() const { return root_.path().toStdString(); }

  path pack(const char* config, std::string& output, const std::string& version = {}) const {
    return packDeb(config, packed_.path(), output, version);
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

  std::vector<std::string> leftovers() const { return namedForThePackage(root()); }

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

// The machine's /usr, /etc and /var, each under a writable layer of the
// test's own in its mount namespace: dpkg and apt-get run on the machine's
// own paths and package database, with the machine's packages installed,
// while everything they change lands in the layers (the private root) and
// the machine stays as it was.
class OverlaidMachine {
 public:
  using path = std::filesystem::path;

  ~OverlaidMachine() { uncover(); }

  bool valid() const { return layers_.isValid() && packed_.isValid(); }
  path pack(const char* config, std::string& output, const std::string& version = {}) const {
    return packDeb(config, packed_.path(), output, version);
  }
  path repack(const path& deb, const std::string& from, const std::string& to,
              const std::vector<std::string>& programs, const std::map<std::string, std::string>& files,
              std::string& output) const {
    return repackDeb(deb, packed_.path(), from, to, programs, files, output);
  }
  // The layers laid; the service's state folder starts empty on them (the
  // machine's may hold another run's). The layer over /etc would hide the
  // test's own /etc/netns, where its namespaces' files are: that is laid
  // again on top.
  bool cover(std::string& error) {
    namespace fs = std::filesystem;
    const path layers = layers_.path().toStdString();
    const path kept = layers / "netns";
    fs::create_directories(kept);
    if (::mount("/etc/netns", kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      error = "/etc/netns: " + std::string(std::strerror(errno));
      return false;
    }
    mounted_.push_back(kept.string());
    // The accounts dpkg reads (its statoverride file names users), taken
    // once into the layers: a file the machine rewrites meanwhile (an
    // adduser, another run's) is never read through the overlay half-made.
    const std::vector<std::pair<path, path>> snapshot = {
        {"/etc/passwd", "etc/passwd"},   {"/etc/group", "etc/group"},
        {"/etc/shadow", "etc/shadow"},   {"/etc/gshadow", "etc/gshadow"},
        {"/var/lib/dpkg/statoverride", "var/lib/dpkg/statoverride"}};
    for (const auto& [from, to] : snapshot) {
      if (!copyWhole(from, layers / "upper" / to, error)) return false;
    }
    for (const std::string folder : {"usr", "etc", "var"}) {
      fs::create_directories(layers / "upper" / folder);
      fs::create_directories(layers / "work" / folder);
      const std::string options = "lowerdir=/" + folder +
                                  ",upperdir=" + (layers / "upper" / folder).string() +
                                  ",workdir=" + (layers / "work" / folder).string();
      if (::mount("overlay", ("/" + folder).c_str(), "overlay", 0, options.c_str()) != 0) {
        error = "/" + folder + ": " + std::strerror(errno);
        return false;
      }
      mounted_.push_back("/" + folder);
    }
    std::error_code ec;
    fs::create_directories("/etc/netns", ec);
    if (::mount(kept.c_str(), "/etc/netns", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      error = "/etc/netns again: " + std::string(std::strerror(errno));
      return false;
    }
    mounted_.push_back("/etc/netns");
    fs::remove_all("/var/lib/TolvanVPN", ec);
    fs::create_directory("/var/lib/TolvanVPN", ec);
    fs::permissions("/var/lib/TolvanVPN", fs::perms::owner_all, ec);
    if (ec) error = "/var/lib/TolvanVPN: " + ec.message();
    return !ec;
  }
  void uncover() {
    while (!mounted_.empty()) {
      ::umount2(mounted_.back().c_str(), MNT_DETACH);
      mounted_.pop_back();
    }
  }
  // What the layers hold named for the package.
  std::vector<std::string> leftovers() const {
    return namedForThePackage(path(layers_.path().toStdString()) / "upper");
  }

  // Copies `from` (when there) to `to` with its owner and mode. The
  // machine's tools replace these files by a rename, so one read gets one
  // whole version.
  static bool copyWhole(const path& from, const path& to, std::string& error) {
    namespace fs = std::filesystem;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return errno == ENOENT;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec || ::chown(to.c_str(), st.st_uid, st.st_gid) != 0 ||
        ::chmod(to.c_str(), st.st_mode & 07777) != 0) {
      error = to.string() + ": " + (ec ? ec.message() : std::strerror(errno));
      return false;
    }
    return true;
  }

 private:
  QTemporaryDir layers_, packed_;
  std::vector<std::string> mounted_;
};

}  // namespace tolvan::test
