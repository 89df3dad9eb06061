/*
 * Turns an argument text into words, and starts a program from such words so that it is detached
 * from the caller. The start forks twice and learns through a pipe whether the exec worked, so the
 * caller gets an errno without waiting for the program to end.
 */
#include "runner/bridge/process_utils.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tolvan::runner {

namespace {

// The pointers lead into `args`, which must stay alive and unchanged while the result is in use.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      size_t slashes = 0;
      while (i < text.size() && text[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        // Backslashes count as escapes only before a quotation mark. Two and a mark give one
        // backslash and switch grouping; three and a mark give one backslash and a literal mark.
        // Elsewhere, as in C:\a, they stay as they are.
        word.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          word += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        word.append(slashes, '\\');
        // The run ended one character further on, and the loop's own ++i would skip that
        // character.
        --i;
      }
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      // Marks a word even if no character follows, so "" yields an empty argument instead of
      // vanishing.
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

int StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return EINVAL;
  // The middle child exits at once, so the program is nobody's child here;
  // its exec failure comes back through a close-on-exec pipe.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  auto args = argvOf(argv);
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return error;
  }
  if (middle == 0) {
    ::close(fds[0]);
    ::setsid();
    // After setsid the middle child leads a new session without a terminal. The program, forked
    // from it, is no session leader and so cannot gain a controlling terminal by opening one.
    const pid_t child = ::fork();
    if (child < 0) {
      const int error = errno;
      (void)!::write(fds[1], &error, sizeof error);
      ::_exit(1);
    }
    if (child == 0) {
      ::execv(args[0], args.data());
      const int error = errno;
      (void)!::write(fds[1], &error, sizeof error);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Collects the middle child so that it does not stay behind as a zombie.
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // A successful exec closes the last write end, so the read returns 0 bytes and the result is 0.
  // A failed one sends a whole int, for example ENOENT.
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace tolvan::runner
