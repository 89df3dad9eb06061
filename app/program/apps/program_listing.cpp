/*
 * Collects startable programs from desktop entries and then from the links of running processes,
 * and renders a program's icon as a square PNG. ProgramSources carries the folders to look in, and
 * no function keeps state between calls. Both scans fill one map keyed by executable path in which
 * the first record stays, so the order of the scans decides labels and icons. An icon request
 * repeats the desktop scan to learn the Icon value, turns that into a file, reads it by walking
 * down from an icon folder and draws it centred on a transparent canvas.
 */
#include "app/program/apps/program_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace tolvan::program {

namespace fs = std::filesystem;
using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;

namespace {

// An unset and an empty variable both take the fallback. Empty parts are dropped: "/a::/b:" gives
// "/a" and "/b".
std::vector<std::string> splitList(const char* value, const char* fallback) {
  std::string text = value && *value ? value : fallback;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    // With no colon left, find returns npos and min turns it into the text's length; start then
    // moves past size() and ends the loop.
    const size_t colon = std::min(text.find(':', start), text.size());
    if (colon > start) parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  return parts;
}

// Changes only A to Z and ignores the locale; the bytes of multi-byte UTF-8 letters pass
// unchanged.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// stat follows links, so a link to a program counts. The regular-file test is needed because X_OK
// also succeeds for a folder one may enter.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Absolute path with links, "." and ".." resolved; empty if a part is missing or unreachable.
// realpath allocates the text, so it is freed here.
std::string canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string result = real;
  std::free(real);
  return result;
}

struct DesktopEntry {
  std::string name, exec, tryExec, icon, type;
  bool hidden = false;
};

// The [Desktop Entry] group; nullopt for a file without one.
std::optional<DesktopEntry> readDesktopEntry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  bool inEntry = false, seen = false;
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the '\r' of a CRLF file in place, and "[Desktop Entry]\r" would not match the
    // header.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Another group, such as one for a desktop action, switches collecting off, so its own Name
      // and Exec do not overwrite the entry's.
      inEntry = line == "[Desktop Entry]";
      seen = seen || inEntry;
      continue;
    }
    if (!inEntry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so "Exec=env A=1 prog" keeps "env A=1 prog" as its value.
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Keys must match exactly: a translated "Name[de]" is passed over, and a repeated key replaces
    // the earlier value.
    if (key == "Name") entry.name = value;
    if (key == "Exec") entry.exec = value;
    if (key == "TryExec") entry.tryExec = value;
    if (key == "Icon") entry.icon = value;
    if (key == "Type") entry.type = value;
    // Either key is enough, so NoDisplay=false after Hidden=true leaves the entry hidden.
    if ((key == "Hidden" || key == "NoDisplay") && value == "true") entry.hidden = true;
  }
  if (!seen) return std::nullopt;
  return entry;
}

// The arguments of an Exec value, unquoted.
std::vector<std::string> execArguments(const std::string& exec) {
  std::vector<std::string> args;
  std::string current;
  // inArgument is kept apart from current being non-empty, so that a bare pair of quotes still
  // yields an empty argument.
  bool quoted = false, inArgument = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      // Inside quotes a backslash takes the next character as it is; outside them it is an
      // ordinary character.
      if (c == '\\' && i + 1 < exec.size()) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = inArgument = true;
    } else if (c == ' ' || c == '\t') {
      if (inArgument) args.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before the next argument.
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  // An unclosed quote voids the whole value; execProgram then returns an empty name and the entry
  // is skipped.
  if (quoted) return {};
  if (inArgument) args.push_back(std::move(current));
  return args;
}

// The program an Exec value starts: its first argument, or for "env
// NAME=value ... program" the program that env starts.
std::string execProgram(const std::string& exec) {
  const auto args = execArguments(exec);
  size_t i = 0;
  if (i < args.size() && (args[i] == "env" || args[i] == "/usr/bin/env")) {
    // Steps over the assignments: for "env LANG=C foo" i goes from 1 to 2 and "foo" is the
    // program.
    for (++i; i < args.size() && args[i].find('=') != std::string::npos; ++i) {
    }
  }
  return i < args.size() ? args[i] : std::string();
}

// A bare name takes the first executable match in searchPath order; a name with a slash must be
// absolute. Results are canonical, so entries that reach one program through different links share
// a map key. An absolute name is only resolved here; for Exec targets the executable test follows
// in IsExcludedProgram.
std::string resolveProgram(const std::string& name, const ProgramSources& sources) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name[0] == '/' ? canonical(name) : std::string();
  for (const auto& folder : sources.searchPath) {
    const std::string candidate = folder + "/" + name;
    if (isExecutableFile(candidate)) return canonical(candidate);
  }
  return {};
}

using RecordMap = std::map<std::string, ProgramRecord>;

// A folder that cannot be opened adds nothing, and an error midway ends this folder but keeps the
// records found so far.
void scanApplicationFolder(const std::string& folder, const ProgramSources& sources,
                           RecordMap& records) {
  if (folder.empty()) return;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  int visited = 0;
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Counts folders and unrelated files too; the 4001st entry ends the walk, which bounds the
    // time spent in a huge tree.
    if (++visited > kMaxFolderEntries) break;
    const fs::directory_entry& entry = *it;
    // Kept apart from error, which ends the loop: an entry that cannot be examined is skipped and
    // the walk goes on.
    std::error_code statError;
    if (!entry.is_regular_file(statError) ||
        lowerAscii(entry.path().extension().string()) != ".desktop") {
      continue;
    }
    const auto desktop = readDesktopEntry(entry.path());
    if (!desktop || desktop->hidden || desktop->type != "Application" || desktop->name.empty()) {
      continue;
    }
    if (!desktop->tryExec.empty() && resolveProgram(desktop->tryExec, sources).empty()) continue;
    const std::string target = resolveProgram(execProgram(desktop->exec), sources);
    if (target.empty() || IsExcludedProgram(desktop->name, target)) continue;
    // emplace leaves an existing record alone, so for two entries with one target the earlier
    // folder's label and icon stay.
    records.emplace(target, ProgramRecord{target, desktop->name, desktop->icon});
  }
}

// Programs of the system itself, like the Windows folder's: not offered.
bool isSystemProgram(const std::string& path) {
  // rfind from position 0 can match only at the start. The trailing slash keeps a path like
  // "/usr/sbinx/tool" from matching.
  for (const char* prefix :
       {"/usr/sbin/", "/sbin/", "/usr/libexec/", "/usr/lib/systemd/", "/lib/systemd/"}) {
    if (path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void scanRunningPrograms(const ProgramSources& sources, RecordMap& records) {
  if (sources.procRoot.empty()) return;
  std::error_code error;
  for (fs::directory_iterator it(sources.procRoot, error), end; !error && it != end;
       it.increment(error)) {
    const std::string pid = it->path().filename().string();
    // Only all-digit names under /proc are processes; "self" or "meminfo" are passed over.
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code linkError;
    // Can fail for kernel threads, for other users' processes and for one that has just ended;
    // each is simply skipped.
    const fs::path exe = fs::read_symlink(it->path() / "exe", linkError);
    if (linkError || !exe.is_absolute()) continue;
    const std::string path = exe.string();
    // A program known from a desktop entry keeps that label and icon, and several processes of one
    // program count once.
    if (records.count(path) || isSystemProgram(path)) continue;
    const std::string label = exe.stem().string();
    // The link of a deleted executable reads "/path (deleted)"; no such file exists, so it drops
    // out here.
    if (IsExcludedProgram(label, path)) continue;
    records.emplace(path, ProgramRecord{path, label, {}});
  }
}

// The icon file for a theme icon name: the smallest image of at least `size`
// pixels, else the largest, else a scalable one, else a flat pixmap.
std::string findThemeIcon(const std::string& name, int size, const ProgramSources& sources) {
  // Must ascend: the first hit at or above the wanted size is then the smallest that fits. In one
  // base with 32 and 256 pixel files, size 48 picks 256, while size 300 leaves best empty.
  static constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 96, 128, 192, 256, 512};
  std::string best, largest, scalable;
  for (const auto& base : sources.iconFolders) {
    for (const char* theme : {"hicolor"}) {
      for (int s : kSizes) {
        const std::string dir = base + "/" + theme + "/" + std::to_string(s) + "x" +
                                std::to_string(s) + "/apps/" + name;
        for (const char* ext : {".png", ".xpm"}) {
          if (!fs::exists(dir + ext)) continue;
          if (s >= size && best.empty()) best = dir + ext;
          largest = dir + ext;
        }
      }
      const std::string svg = base + "/" + theme + "/scalable/apps/" + name + ".svg";
      if (scalable.empty() && fs::exists(svg)) scalable = svg;
    }
    // A fitting bitmap ends the search at this base. A scalable hit waits instead, as a later base
    // may still hold a fitting bitmap.
    if (!best.empty()) return best;
  }
  // Goes ahead of a bitmap that is too small, since vector art can be drawn at any size.
  if (!scalable.empty()) return scalable;
  if (!largest.empty()) return largest;
  for (const auto& base : sources.pixmapFolders) {
    for (const char* ext : {".png", ".svg", ".xpm"}) {
      if (fs::exists(base + "/" + name + ext)) return base + "/" + name + ext;
    }
  }
  return {};
}

// Owns one descriptor and closes it on every way out. Negative means none, so a failed open can be
// stored and then tested with get(). Copying is off because two owners would close the same
// number.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The bytes of an icon file, read as root on behalf of whoever wrote the
// desktop entry: only a regular file of at most kMaxIconFileBytes that, with
// its links resolved, lies in one of the icon or pixmap folders. The path is
// opened one folder at a time without following links, so a folder swapped
// for a link after the check is refused rather than followed, and nothing
// but a regular file is ever opened (no FIFO to block on, no device).
std::optional<QByteArray> readIconFile(const std::string& file, const ProgramSources& sources) {
  // Judging the resolved path means that ".." in an icon name, or a link out of an icon folder,
  // counts by where it ends up.
  const std::string real = canonical(file);
  if (real.empty()) return std::nullopt;
  std::string base;
  for (const auto* folders : {&sources.iconFolders, &sources.pixmapFolders}) {
    for (const auto& folder : *folders) {
      const std::string root = canonical(folder);
      // A path no longer than the folder's cannot lie inside it; this also keeps real[root.size()]
      // in range.
      if (root.empty() || real.size() <= root.size()) continue;
      // Without the slash test "/usr/share/icons-old/a.png" would count as inside
      // "/usr/share/icons". Root "/" already ends in its slash, hence its own case.
      const bool under =
          root == "/" || (real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
      // Listed folders may nest; the longest match leaves the fewest folders to walk.
      if (under && (base.empty() || root.size() > base.size())) base = root;
    }
  }
  if (base.empty()) return std::nullopt;

  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  // Drops the base and its slash: with base "/usr/share/icons" (16 characters) the rest of
  // "/usr/share/icons/hicolor/a.png" starts at 17, "hicolor/a.png".
  const std::string rest = real.substr(base == "/" ? 1 : base.size() + 1);
  size_t start = 0;
  for (size_t slash; (slash = rest.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string name = rest.substr(start, slash - start);
    // openat runs before reset closes the parent, so the descriptor it starts from is still open.
    dir.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
  }
  const std::string name = rest.substr(start);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxIconFileBytes) {
    return std::nullopt;
  }
  const Fd fd(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Asked again of the open descriptor, because the name may have come to mean another file since
  // fstatat; this answer is about the file being read.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxIconFileBytes) {
    return std::nullopt;
  }
  // One byte past the cap tells a file that grew since its size was read.
  QByteArray bytes(static_cast<qsizetype>(kMaxIconFileBytes) + 1, Qt::Uninitialized);
  qsizetype filled = 0;
  // read may return less than asked, so this repeats until the end of the file or a full buffer,
  // 4194305 bytes, which is then refused.
  while (filled < bytes.size()) {
    const ssize_t n =
        ::read(fd.get(), bytes.data() + filled, static_cast<size_t>(bytes.size() - filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += n;
  }
  if (filled > kMaxIconFileBytes) return std::nullopt;
  bytes.truncate(filled);
  return bytes;
}

std::optional<channels::ByteList> renderPng(const std::string& file, int size,
                                            const ProgramSources& sources) {
  auto bytes = readIconFile(file, sources);
  if (!bytes) return std::nullopt;
  // The buffer borrows bytes rather than copying them, so bytes must outlive source and reader.
  QBuffer source(&*bytes);
  if (!source.open(QIODevice::ReadOnly)) return std::nullopt;
  // The name's suffix is the decoder's first guess, as it is for a path.
  QImageReader reader(&source,
                      QFileInfo(QString::fromStdString(file)).suffix().toLower().toLatin1());
  const QSize natural = reader.size();
  // Scaling during decoding lets vector art be drawn at the target size: 200 × 100 at size 48
  // becomes 48 × 24. With an unknown size the image is fitted after reading instead.
  if (natural.isValid()) reader.setScaledSize(natural.scaled(size, size, Qt::KeepAspectRatio));
  const QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    // The block ends the painter before the canvas is saved.
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage fitted =
        image.size() == QSize(size, size) || image.width() <= 0
            ? image
            : image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Centres the image: 48 × 24 on a canvas of 48 lands at (0, 12).
    painter.drawImage((size - fitted.width()) / 2, (size - fitted.height()) / 2, fitted);
  }
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !canvas.save(&buffer, "PNG")) return std::nullopt;
  return channels::ByteList(png.begin(), png.end());
}

}  // namespace

ProgramSources ProgramSources::ofThisSystem() {
  ProgramSources sources;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const std::string userData =
      dataHome && *dataHome ? dataHome : std::string(home ? home : "") + "/.local/share";
  const auto dataDirs = splitList(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share");
  for (const auto& dir : dataDirs) sources.applicationFolders.push_back(dir + "/applications");
  sources.applicationFolders.push_back(userData + "/applications");
  // The user's folder comes first here, unlike for applications: findThemeIcon stops at the first
  // base with a fitting bitmap, so the user's own icon wins.
  sources.iconFolders.push_back(userData + "/icons");
  for (const auto& dir : dataDirs) sources.iconFolders.push_back(dir + "/icons");
  sources.pixmapFolders = {"/usr/share/pixmaps"};
  sources.procRoot = "/proc";
  sources.searchPath = splitList(std::getenv("PATH"), "/usr/local/bin:/usr/bin:/bin");
  return sources;
}

// Applied by both scans. The words match anywhere in the label, so "Uninstall Foo" and "Foo Help"
// both drop out.
bool IsExcludedProgram(const std::string& label, const std::string& path) {
  const std::string lower = lowerAscii(label);
  for (const char* word : {"uninstall", "unins", "удал", "readme", "help"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  // Where Windows wants an ".exe", a Linux program is an executable file.
  return !isExecutableFile(path);
}

std::vector<ProgramRecord> ListPrograms(const ProgramSources& sources) {
  RecordMap records;
  for (const auto& folder : sources.applicationFolders)
    scanApplicationFolder(folder, sources, records);
  scanRunningPrograms(sources, records);
  std::vector<ProgramRecord> list;
  // The key is a separate copy of the path, so moving the record out does not disturb the map's
  // order.
  for (auto& [key, record] : records) list.push_back(std::move(record));
  return list;
}

EncodableValue LaunchablePrograms(const ProgramSources& sources) {
  EncodableList list;
  for (const auto& record : ListPrograms(sources)) {
    list.emplace_back(EncodableMap{{EncodableValue("packageName"), EncodableValue(record.path)},
                                   {EncodableValue("label"), EncodableValue(record.label)}});
  }
  return list;
}

std::optional<channels::ByteList> ProgramIconPng(const std::string& path, int size,
                                                 const ProgramSources& sources) {
  if (!isExecutableFile(path)) return std::nullopt;
  std::string icon;
  ProgramSources entries = sources;
  // Running programs carry no Icon value, so the process scan could add nothing here.
  entries.procRoot.clear();
  for (const auto& record : ListPrograms(entries)) {
    // Compared as text with a canonical path: a link to the program matches no entry and gets the
    // generic icon.
    if (record.path == path) icon = record.icon;
  }
  std::string file;
  if (!icon.empty() && icon[0] == '/') {
    // An absolute Icon value skips the theme search, but readIconFile still refuses a file outside
    // the icon and pixmap folders; the result is then nullopt, not the generic icon.
    file = icon;
  } else if (!icon.empty()) {
    file = findThemeIcon(icon, size, sources);
  }
  // Like the shell's icon for any program file.
  if (file.empty()) file = findThemeIcon("application-x-executable", size, sources);
  if (file.empty()) return std::nullopt;
  return renderPng(file, size, sources);
}

}  // namespace tolvan::program
