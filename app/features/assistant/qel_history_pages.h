#pragma once

// Two small pieces of the assistant's UI: the button that saves the whole
// conversation as "Qel-history.json" through the window program's save dialog, and
// the state of the payment transactions page the assistant opens.

#include <QObject>
#include <QString>
#include <QVariantList>

#include "app/utils/shared_task.h"
#include "platform/async/task.h"
#include "platform/channels/binary_messenger.h"

namespace tolvan::app {

class QelController;

class QelHistoryExportButtonState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)

 public:
  static constexpr const char* kChannel = "app.tolvanvpn/artifact_export";
  static constexpr const char* kFileName = "Qel-history.json";

  // The shared controller and the app's messenger.
  explicit QelHistoryExportButtonState(QObject* parent = nullptr);
  QelHistoryExportButtonState(QelController& controller, channels::BinaryMessenger& messenger,
                              QObject* parent = nullptr);
  ~QelHistoryExportButtonState() override;

  bool saving() const { return saving_; }
  // Off while saving or while the assistant is busy.
  bool enabled() const;

  Q_INVOKABLE void save();
  // The save itself; a button gone or a new conversation by its end shows nothing.
  async::Task<void> run();

 Q_SIGNALS:
  void changed();
  // `text` is a translation key; reason and severity go with the notice's impression.
  void snackbar(const QString& text, const QString& reason, const QString& severity);

 private:
  void setSaving(bool saving);

  QelController& controller_;
  channels::BinaryMessenger& messenger_;
  int listener_ = 0;
  bool saving_ = false;
};

// The transactions page: the account's history, read once per opened page.
class QelTransactionsPageState : public QObject {
  Q_OBJECT
  // "loading", "failed", "empty" or "list".
  Q_PROPERTY(QString state READ state NOTIFY changed)
  // [{title: amount and currency, subtitle: date, line break, type · status}]
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  explicit QelTransactionsPageState(QObject* parent = nullptr);
  QString state() const { return state_; }
  QVariantList rows() const { return rows_; }
  // Starts the read on first use; later calls keep the one running or done.
  Q_INVOKABLE void load();
  // Awaits the read, starting it when none ran yet.
  async::Task<void> loaded();

 Q_SIGNALS:
  void changed();

 private:
  async::Task<std::monostate> read();
  SharedTask<std::monostate> reading_;
  QString state_ = QStringLiteral("loading");
  QVariantList rows_;
};

}  // namespace tolvan::app
