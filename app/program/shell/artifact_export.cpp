/*
 * Takes a save request from the app, checks the proposed name, media type and size, asks the user
 * for a path and writes the bytes there. The checks come before the dialog, so a malformed request
 * is refused without asking the user. The writer fills a temporary file, syncs it and renames it
 * onto the target, so the target's name leads either to its former content or to the whole new
 * one. Each way out of the handler gives `result` one answer.
 */
#include "app/program/shell/artifact_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/text/utf8.h"
#include "platform/sys/private_file.h"

namespace tolvan::program {

using channels::ByteList;
using channels::EncodableMap;
using channels::EncodableValue;

namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Syncs the folder that holds `path`, because a rename changes the folder's entries, which syncing
// the file does not cover. "/a.txt" gives "/", "a.txt" gives "." and "/tmp/a.txt" gives "/tmp".
bool fsyncFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool IsValidArtifactFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxArtifactFileName) return false;
  // Refusing a dot at either edge rules out ".", ".." and hidden names: "report.pdf" passes,
  // ".profile" does not.
  for (char edge : {name.front(), name.back()}) {
    if (edge == '.' || edge == ' ') return false;
  }
  // The slash is not in the allowed set, so a name cannot carry a folder.
  for (char c : name) {
    if (!isAsciiAlnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool IsValidMediaType(const std::string& type) {
  // Exactly one slash with text on both sides: "text/plain" passes, "text/" and "a/b/c" do not.
  const auto slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size() ||
      type.find('/', slash + 1) != std::string::npos) {
    return false;
  }
  // Parameters such as "; charset=utf-8" are refused, since the semicolon, the space and the
  // equals sign are not in the set.
  for (char c : type) {
    if (c == '/' || isAsciiAlnum(c)) continue;
    if (std::string_view("!#$&+-.^_").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string ExportTemporaryPath(const std::string& target, pid_t pid, int attempt) {
  return target + ".tolvan-tmp-" + std::to_string(pid) + "-" + std::to_string(attempt);
}

std::string WriteArtifactAtomically(const std::string& target, const ByteList& bytes) {
  int fd = -1;
  std::string temporary;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary file shares the target's folder because rename() cannot cross file systems.
    temporary = ExportTemporaryPath(target, ::getpid(), attempt);
    // O_EXCL fails on a name already taken, even by a symlink, so no existing file is written
    // over. EEXIST leads to the next attempt number; another error ends the loop.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return "Could not create a temporary export document";
  // The document is the user's, made with the user's umask, not with the
  // process's private one.
  ::fchmod(fd, 0666 & ~sys::userUmask());

  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    // write() may take only part of the data, so `done` advances by what it took. A return of 0
    // counts as a failure, which keeps the loop from spinning.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close() stands first in the condition so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temporary.c_str());
    return "Could not write the selected document";
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return "Could not finalize the selected document";
  }
  // The move itself reaches the disk before the call reports success.
  fsyncFolderOf(target);
  return {};
}

void HandleArtifactExportCall(const channels::MethodCall& call,
                              std::unique_ptr<channels::MethodResult> result,
                              sys::SaveDialog& dialog) {
  if (call.method != "saveArtifact") return result->notImplemented();
  const auto* args = call.arguments.getIf<EncodableMap>();
  if (args == nullptr) return result->error("INVALID_ARGS", "Expected map arguments");
  const auto fileName = args->find(EncodableValue("fileName"));
  const auto mediaType = args->find(EncodableValue("mediaType"));
  const auto bytes = args->find(EncodableValue("bytes"));
  if (fileName == args->end() || mediaType == args->end() || bytes == args->end()) {
    return result->error("MISSING_ARGS", "Artifact metadata and bytes are required");
  }
  const auto* name = fileName->second.getIf<std::string>();
  const auto* type = mediaType->second.getIf<std::string>();
  const auto* content = bytes->second.getIf<ByteList>();
  // The content must have 1 to 10,485,760 bytes (10 << 20), both ends included.
  if (name == nullptr || type == nullptr || content == nullptr || !IsValidArtifactFileName(*name) ||
      !IsValidMediaType(*type) || content->empty() || content->size() > kMaxArtifactBytes) {
    return result->error("INVALID_ARTIFACT", "Artifact metadata or content is invalid");
  }
  if (!text::isValidUtf8(*name)) {
    return result->error("INVALID_ARTIFACT", "Artifact filename is not valid UTF-8");
  }
  // The checked name only goes to the dialog; the file is written to the path in the choice.
  const sys::SaveChoice choice = dialog.ask(*name);
  if (choice.kind == sys::SaveChoice::Kind::failed) {
    return result->error("EXPORT_UNAVAILABLE", "the save dialog failed");
  }
  // Cancelling is an ordinary outcome, told apart from "completed" by its word, and nothing is
  // written.
  if (choice.kind == sys::SaveChoice::Kind::cancelled) return result->success("cancelled");
  if (const std::string failure = WriteArtifactAtomically(choice.path, *content);
      !failure.empty()) {
    return result->error("EXPORT_FAILED", failure);
  }
  result->success("completed");
}

}  // namespace tolvan::program
