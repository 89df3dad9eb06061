#pragma once

// A recorder and a player that stand in for the sound devices: the recorder
// "records" by copying a given audio file into the path it is handed, the
// player plays when told and finishes when the test says so. Both note what
// they were asked.

#include <sys/stat.h>

#include <QFile>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/features/assistant/qel_voice_engine.h"
#include "platform/async/completer.h"

namespace tolvan::app {

struct FakeRecorderScript {
  bool permission = true;
  bool aac = false;
  QString source;        // copied into the recording at stop
  int refusedStarts = 0;  // starts that throw before one succeeds
  std::vector<QelRecordConfig> configs;  // what each start attempt used
  std::vector<QString> paths;            // where each start recorded
  std::vector<unsigned> modes;           // the file's mode when handed over
  int stops = 0;
  bool recording = false;
};

class FakeRecorder final : public QelRecorderPort {
 public:
  explicit FakeRecorder(FakeRecorderScript& script) : s_(script) {}
  async::Task<bool> hasPermission() override { co_return s_.permission; }
  async::Task<bool> isEncoderSupported(QelEncoder encoder) override {
    co_return encoder == QelEncoder::wav || s_.aac;
  }
  async::Task<void> start(QelEncoder encoder, QString path) override {
    struct stat st {};
    s_.modes.push_back(::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0);
    s_.paths.push_back(path);
    auto attempt = [this](QelRecordConfig config) -> async::Task<void> {
      s_.configs.push_back(config);
      if (s_.refusedStarts > 0) {
        --s_.refusedStarts;
        throw std::runtime_error("device busy");
      }
      s_.recording = true;
      co_return;
    };
    co_await qelStartRecording(attempt, encoder);
  }
  async::Task<std::optional<QString>> stop() override {
    ++s_.stops;
    if (!s_.recording) co_return std::nullopt;
    s_.recording = false;
    const QString path = s_.paths.back();
    QFile out(path);
    QFile in(s_.source);
    if (!s_.source.isEmpty() && in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly))
      out.write(in.readAll());
    co_return path;
  }
  async::Task<bool> isRecording() override { co_return s_.recording; }

 private:
  FakeRecorderScript& s_;
};

struct FakePlayerLog {
  std::vector<QString> loaded;
  std::vector<QByteArray> bytes;
  int plays = 0, pauses = 0, stops = 0;
  QelPlayerPort* last = nullptr;
};

class FakePlayer final : public QelPlayerPort {
 public:
  explicit FakePlayer(FakePlayerLog& log) : log_(log) { log_.last = this; }
  ~FakePlayer() override {
    if (log_.last == this) log_.last = nullptr;
  }
  async::Task<void> setFilePath(QString path) override {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("no such reply");
    log_.loaded.push_back(path);
    log_.bytes.push_back(file.readAll());
    processing.setValue(QelProcessingState::ready);
    co_return;
  }
  async::Task<void> play() override {
    ++log_.plays;
    playing.setValue(true);
    co_return;
  }
  async::Task<void> pause() override {
    ++log_.pauses;
    playing.setValue(false);
    co_return;
  }
  async::Task<void> stop() override {
    ++log_.stops;
    playing.setValue(false);
    co_return;
  }
  // The reply played to its end.
  void finish() {
    playing.setValue(false);
    processing.setValue(QelProcessingState::completed);
  }

 private:
  FakePlayerLog& log_;
};

// A timer the test fires by hand.
struct FakeTimer {
  std::optional<std::chrono::milliseconds> delay;
  std::function<void()> fire;
  bool cancelled = false;
  QelVoiceEngine::StartTimer starter() {
    return [this](std::chrono::milliseconds d, std::function<void()> f) {
      delay = d;
      fire = std::move(f);
      cancelled = false;
      return std::function<void()>([this] { cancelled = true; });
    };
  }
};

}  // namespace tolvan::app
