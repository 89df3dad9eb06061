#pragma once

// The tunnel core's journal and the core mode for the next starts, in a
// sheet: which generation and pool run, the journal newest first with each
// line split into time, message and key=value fields, and copy, clear and
// hand-over to the assistant. The sheet never re-reads the journal.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::app {

struct OrvixJournalEntry {
  std::optional<QString> time;
  QString message;
  std::vector<std::pair<QString, QString>> fields;

  // "MM-DD hh:mm:ss[.f] message k=v …": the fields only when every token from
  // the first field on is one and a message precedes them.
  static OrvixJournalEntry parse(const QString& line);
  bool operator==(const OrvixJournalEntry&) const = default;
};

// The intro and the newest lines (oldest first in `lines`) that fit whole in
// 7,600 UTF-8 bytes. The draft goes to the backend, so lines that look secret
// stay out of it.
QString orvixDiagnosticsQelDraft(const QStringList& lines, const QString& intro);

class OrvixDiagnosticsSheetState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  // Newest first: {time, message, fields: ["key value", …]}.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
  Q_PROPERTY(bool hasLines READ hasLines NOTIFY changed)
  // The status card's line; empty without a known protocol.
  Q_PROPERTY(QString protocolLine READ protocolLine NOTIFY changed)
  Q_PROPERTY(QString pool READ pool NOTIFY changed)
  Q_PROPERTY(bool copied READ copied NOTIFY changed)

 public:
  struct Ports {
    std::function<async::Task<std::vector<std::string>>()> readJournal;
    std::function<async::Task<std::string>()> readMode;
    std::function<async::Task<void>(std::string)> storeMode;
    std::function<async::Task<void>()> clearJournal;
    std::function<void(QString)> openQel;
    std::function<void(QString)> copyText;
    // Whether the core's tunnel runs now: the journal outlives it.
    std::function<bool()> coreRunning;
  };
  // Tests replace the core, the store, the assistant and the clipboard.
  static inline std::function<Ports()> portsForTesting;

  explicit OrvixDiagnosticsSheetState(QObject* parent = nullptr);

  bool loaded() const { return loaded_; }
  QString mode() const { return mode_; }
  QVariantList entries() const;
  bool hasLines() const { return !lines_.isEmpty(); }
  QString protocolLine() const;
  QString pool() const;
  bool copied() const { return copied_; }
  // The copy text: the journal newest first, or the empty journal's text.
  QString text() const;

  // Reads the journal, then the stored mode.
  Q_INVOKABLE void load();
  async::Task<> load_();
  Q_INVOKABLE void copy();
  Q_INVOKABLE void clear();
  async::Task<> clear_();
  Q_INVOKABLE void sendToQel();
  // The picker follows at once; the store is written after.
  Q_INVOKABLE void pick(const QString& mode);
  async::Task<> pick_(QString mode);

 Q_SIGNALS:
  void changed();
  void closeRequested();

 private:
  Ports ports_;
  bool loaded_ = false;
  QStringList lines_;
  QString mode_ = QStringLiteral("auto");
  bool copied_ = false;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
