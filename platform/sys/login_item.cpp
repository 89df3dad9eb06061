/*
 * Writes, removes and reads back the autostart entry that starts a program at login. setEnabled
 * either deletes the entry or, once replaceableByOthers has no objection to the program file,
 * writes a new one with the path escaped by execArgument. enabled parses that file and compares
 * the path recovered by firstExecArgument with the program asked about. Nothing about the entry is
 * cached, so a change made to the file elsewhere counts at the next call.
 */
#include "platform/sys/login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvan::sys {

namespace {

// One Exec argument: quoted, with the characters the entry format reserves
// escaped inside the quotes, then the value-level escape of backslashes.
std::string execArgument(const std::string& text) {
  // The quoting comes first and the value-level escape is laid over it, so /opt/a$b turns into
  // "/opt/a\$b" and is stored as "/opt/a\\$b". Percent signs are doubled because a single one
  // starts a field code in Exec.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

// The first argument of an Exec value, undoing execArgument (and accepting
// a bare first word).
std::string firstExecArgument(const std::string& value) {
  // The layers come off in reverse order: value escapes and doubled percent signs here, the
  // quoting below. Stored "/opt/a\\$b" becomes "/opt/a\$b" and then /opt/a$b.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      unescaped += next == 's' ? ' ' : next == 't' ? '\t' : next;
    } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      unescaped += value[++i];
    } else {
      unescaped += value[i];
    }
  }
  std::string argument;
  if (!unescaped.empty() && unescaped[0] == '"') {
    for (size_t i = 1; i < unescaped.size(); ++i) {
      if (unescaped[i] == '\\' && i + 1 < unescaped.size()) {
        argument += unescaped[++i];
      } else if (unescaped[i] == '"') {
        return argument;
      } else {
        argument += unescaped[i];
      }
    }
    // A quote that is never closed gives an empty argument, which cannot match in enabled because
    // an empty program is rejected there.
    return {};
  }
  return unescaped.substr(0, unescaped.find(' '));
}

}  // namespace

LoginItem::LoginItem(std::string autostartFolder) : folder_(std::move(autostartFolder)) {
  if (folder_.empty()) {
    folder_ = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                  .filePath(QStringLiteral("autostart"))
                  .toStdString();
  }
}

std::string LoginItem::entryPath() const {
  return folder_ + "/" + kEntryName;
}

bool LoginItem::enabled(const std::string& program) const {
  std::ifstream in(entryPath());
  if (!in) return false;
  bool inEntry = false;
  std::string exec;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Keys count only inside this group, so an Exec line of another group, such as a desktop
      // action, does not replace the main one.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Either switch decides at once, whatever Exec says and wherever in the group the line stands.
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return false;
    }
    if (key == "Exec") exec = value;
  }
  // Linux paths are case-sensitive: another case is another program.
  return !program.empty() && firstExecArgument(exec) == program;
}

LoginItem::Change LoginItem::setEnabled(bool enable, const std::string& program,
                                        std::string& error) const {
  // Switching off comes before the checks on program, so an entry can be removed even when the
  // path is empty or would be refused.
  if (!enable) {
    if (::unlink(entryPath().c_str()) == 0 || errno == ENOENT) return Change::done;
    error = "Could not remove " + entryPath();
    return Change::failed;
  }
  if (program.empty() || program.size() >= PATH_MAX) {
    error = "The program path is not known";
    return Change::failed;
  }
  if (const std::string why = replaceableByOthers(program); !why.empty()) {
    error = "Login startup was not turned on: " + why +
            ", so another user could replace what starts with network administration rights";
    return Change::unsafeProgram;
  }
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=TolvanVPN\n"
        << "Comment=TolvanVPN desktop login startup\n"
        << "Exec=" << execArgument(program) << ' ' << kLoginArgument << '\n'
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  if (!QDir().mkpath(QString::fromStdString(folder_))) {
    error = "Could not create " + folder_;
    return Change::failed;
  }
  // QSaveFile writes a temporary file and commit renames it over the entry. Flush and fsync come
  // before the rename so that the new name does not point at data still unwritten. If a step
  // before commit fails, the earlier entry stays as it was.
  QSaveFile out(QString::fromStdString(entryPath()));
  const QByteArray bytes = QByteArray::fromStdString(entry.str());
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.flush() ||
      ::fsync(out.handle()) != 0 || !out.commit()) {
    error = "Could not write " + entryPath();
    return Change::failed;
  }
  return Change::done;
}

std::string replaceableByOthers(const std::string& path) {
  // Links are resolved first, so the walk below inspects the folders that really hold the file and
  // not those that hold a link to it.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path + " does not exist";
  std::string current = real;
  std::free(real);
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return current + " is not a regular file";
  }
  // The sticky exception is for folders only. A program file writable by its group is refused even
  // with that bit set, since its content could be changed in place.
  bool isFile = true;
  // Climbs to the root, because whoever can write a folder can swap what lies in it: /opt/app/x is
  // checked, then /opt/app, /opt and /.
  for (;;) {
    if (::stat(current.c_str(), &st) != 0) return current + " cannot be inspected";
    if (st.st_uid != 0) return current + " is not owned by root";
    // In a sticky folder only an entry's owner may rename or remove it.
    const bool sticky = !isFile && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
      return current + " is writable by its group or by others";
    }
    if (current == "/") return {};
    const auto slash = current.rfind('/');
    // For /opt the last slash is at 0 and the substring would be empty, so the root is named
    // outright; the loop ends on it.
    current = slash == 0 ? "/" : current.substr(0, slash);
    isFile = false;
  }
}

}  // namespace tolvan::sys
