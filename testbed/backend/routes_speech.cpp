// The assistant's speech: real decoding and synthesis with Debian's tools.
//   POST /assistant/speech-to-text {audio_base64, mime_type}: ffmpeg decodes
//     the upload to 16 kHz mono; with the assistant's "transcript"
//     ({"text", "source": a WAV path}) set, the answer is that text when the
//     upload's voiced length and level match the source's (sox), else "";
//     without it pocketsphinx transcribes. Every upload is noted in the
//     assistant's "speech" list ({mime_type, bytes, seconds, rms, matched, text}).
//   POST /assistant/text-to-speech {text}: espeak-ng speaks into a WAV and
//     lame makes it an MP3; the assistant's "tts" set to "silent" answers no
//     audio. Each text is noted in "spoken".

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

// Serves two speech routes by running command-line audio tools on files in a temporary folder that
// lives for one request. An upload is decoded from Base64, converted by ffmpeg, trimmed and
// measured by sox, then either compared with a configured phrase or transcribed; text goes the
// other way through espeak-ng and lame. Both handlers read and write the shared account state
// while the call's lock is held and give it up while the tools run, so what they need later is
// copied out first. Results of the tools travel as exit codes, captured output and files.
extern char** environ;

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::textMember;

namespace {

// Takes the body by value so the schema number can be added before the envelope wraps it.
Json speechData(Json body) {
  body["schema"] = 1;
  return envelope::success(std::move(body));
}

// Runs a program by its argument vector; its stdout (or stderr) comes back in `output`.
int runTool(const std::vector<std::string>& argv, std::string* output = nullptr, bool errors = false) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn; the list must end with a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made by dup2 below
  // stays open there. If the pipe cannot be made, the program still runs with its output
  // discarded.
  const bool capture = output && ::pipe2(pipefd, O_CLOEXEC) == 0;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], errors ? 2 : 1);
    posix_spawn_file_actions_addopen(&actions, errors ? 1 : 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the read loop would never see end of
  // file.
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  if (rc != 0) {
    if (pipefd[0] >= 0) ::close(pipefd[0]);
    return -1;
  }
  if (capture) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the child has been reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives nothing for empty text, a length that is not a multiple of 4, or characters OpenSSL
// rejects.
std::optional<std::string> base64Decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // OpenSSL counts padding as decoded zero bytes, so they are cut off here: "TWE=" reports 3
  // bytes, has one "=", and leaves the 2 bytes "Ma".
  size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string base64Encode(const std::string& bytes) {
  // Each started group of 3 bytes becomes 4 characters: 4 bytes give 4 * (6 / 3) = 8. The NUL that
  // OpenSSL adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A file that cannot be opened reads as an empty string, which the synthesis route takes as
// failure.
std::string slurpFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A scratch folder removed with its contents.
struct SpeechScratch {
  SpeechScratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "testbed-speech-XXXXXX").string();
    // mkdtemp fills in the X's in place. On failure the path stays empty, and the handlers check
    // that before running a tool.
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~SpeechScratch() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

struct SpeechMeasure {
  double seconds = 0;
  double rms = 0;
};

// The length and RMS level of a WAV, from sox's statistics.
std::optional<SpeechMeasure> measure(const std::filesystem::path& wav) {
  std::string stats;
  // sox prints these statistics on stderr, hence the last argument.
  if (runTool({"sox", wav.string(), "-n", "stat"}, &stats, true) != 0) return std::nullopt;
  SpeechMeasure m;
  std::istringstream lines(stats);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const double value = std::atof(line.c_str() + colon + 1);
    // Labels are matched by prefix, including sox's inner spacing; a label that does not appear
    // leaves its value at 0.
    if (name.rfind("Length (seconds)", 0) == 0) m.seconds = value;
    if (name.rfind("RMS     amplitude", 0) == 0) m.rms = value;
  }
  return m;
}

// The voiced part: leading and trailing silence (below 1% for 50 ms) cut off.
std::optional<SpeechMeasure> voiced(const std::filesystem::path& wav, const std::filesystem::path& out) {
  // The silence effect trims from the start, so the audio is reversed, trimmed again and reversed
  // back.
  if (runTool({"sox", wav.string(), out.string(), "silence", "1", "0.05", "1%", "reverse", "silence",
           "1", "0.05", "1%", "reverse"}) != 0)
    return std::nullopt;
  return measure(out);
}

// Upload and reference both pass through here, so their measurements compare like with like.
bool decodeTo16k(const std::filesystem::path& in, const std::filesystem::path& out) {
  return runTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in.string(), "-ar", "16000",
              "-ac", "1", "-f", "wav", out.string()}) == 0;
}

}  // namespace

void Backend::addSpeechRoutes() {
  // Creates the assistant object and its two lists when absent or of another type, so callers can
  // append directly. The reference points into the account, so use it under the lock.
  auto state = [this]() -> Json& {
    Json& a = account_["assistant"];
    if (!a.is_object()) a = Json::object();
    for (const char* list : {"speech", "spoken"})
      if (!a[list].is_array()) a[list] = Json::array();
    return a;
  };

  route("POST", "/assistant/speech-to-text", [state](Call& c, httplib::Response& res) {
    const std::string audio = textMember(c.body, "audio_base64");
    const std::string mime = textMember(c.body, "mime_type");
    if (audio.empty() || mime.empty())
      return send(res, 400, error("audio_base64 and mime_type required", "invalid_request"));
    const auto bytes = base64Decode(audio);
    if (!bytes) return send(res, 400, error("audio_base64 is not Base64", "invalid_request"));
    std::string extension;
    if (mime == "audio/m4a") extension = "m4a";
    if (mime == "audio/wav") extension = "wav";
    if (extension.empty()) return send(res, 415, error("unsupported audio", "unsupported_media"));
    // A copy, because the account may change once the lock is released.
    const Json fixed = state().value("transcript", Json());
    if (c.lock) c.lock->unlock();

    SpeechScratch scratch;
    const auto upload = scratch.path / ("upload." + extension);
    std::ofstream(upload, std::ios::binary) << *bytes;
    const auto speech = scratch.path / "speech.wav";
    Json note{{"mime_type", mime}, {"bytes", bytes->size()}};
    // Unset means decoding or transcription failed and answers 422; an empty string is a valid
    // answer meaning no matching speech was heard.
    std::optional<std::string> text;
    if (!scratch.path.empty() && decodeTo16k(upload, speech)) {
      const auto heard = voiced(speech, scratch.path / "heard.wav");
      if (heard) {
        note["seconds"] = heard->seconds;
        note["rms"] = heard->rms;
      }
      if (fixed.is_object()) {
        const auto source = scratch.path / "source.wav";
        // Stays unset when the reference cannot be decoded or measured, which makes the match
        // false.
        std::optional<SpeechMeasure> said;
        if (decodeTo16k(fixed.value("source", std::string()), source))
          said = voiced(source, scratch.path / "said.wav");
        // The same phrase: nearly as long, and neither silence nor a much louder noise.
        const bool matched = heard && said && said->seconds > 0 && said->rms > 0 &&
                             std::abs(heard->seconds - said->seconds) <= 0.35 * said->seconds &&
                             heard->rms >= 0.2 * said->rms && heard->rms <= 5 * said->rms;
        // For a reference of 2 s at RMS 0.1, uploads of about 1.3 to 2.7 s with RMS from 0.02 to
        // 0.5 match.
        note["matched"] = matched;
        text = matched ? fixed.value("text", std::string()) : std::string();
      } else {
        std::string heardText;
        if (runTool({"pocketsphinx_continuous", "-infile", speech.string(), "-logfn", "/dev/null"},
                &heardText) == 0) {
          while (!heardText.empty() && std::isspace(static_cast<unsigned char>(heardText.back())))
            heardText.pop_back();
          text = heardText;
        }
      }
    }
    if (c.lock) c.lock->lock();
    note["text"] = text ? Json(*text) : Json(nullptr);
    // The state is looked up afresh after relocking, and the note is stored before the 422 check
    // so failed uploads are listed too.
    state()["speech"].push_back(note);
    if (!text) return send(res, 422, error("the audio could not be decoded", "undecodable_audio"));
    send(res, 200, speechData({{"text", *text}}));
  });

  route("POST", "/assistant/text-to-speech", [state](Call& c, httplib::Response& res) {
    if (!c.body.is_object() || !c.body.contains("text") || !c.body["text"].is_string())
      return send(res, 400, error("text required", "invalid_request"));
    const std::string text = c.body["text"].get<std::string>();
    Json& a = state();
    // Noted before synthesis, so silent and failed replies are recorded as well.
    a["spoken"].push_back(text);
    // Silence is a successful answer with empty audio, unlike the 500 for failed synthesis below.
    if (a.value("tts", std::string()) == "silent")
      return send(res, 200, speechData({{"audio_base64", ""}, {"mime_type", "audio/mpeg"}}));
    if (c.lock) c.lock->unlock();
    SpeechScratch scratch;
    const auto said = scratch.path / "said.txt";
    std::ofstream(said, std::ios::binary) << text;
    const auto wav = scratch.path / "reply.wav";
    const auto mp3 = scratch.path / "reply.mp3";
    // The text goes in a file, so that nothing in it reads as an option.
    const bool made = !scratch.path.empty() &&
                      runTool({"espeak-ng", "-w", wav.string(), "-f", said.string()}) == 0 &&
                      runTool({"lame", "--quiet", wav.string(), mp3.string()}) == 0;
    const std::string audio = made ? slurpFile(mp3) : std::string();
    if (c.lock) c.lock->lock();
    // Covers a missing scratch folder, a failing tool and an empty MP3 alike.
    if (audio.empty()) return send(res, 500, error("speech synthesis failed", "tts_failed"));
    send(res, 200, speechData({{"audio_base64", base64Encode(audio)}, {"mime_type", "audio/mpeg"}}));
  });
}

}  // namespace tolvan::testbed
