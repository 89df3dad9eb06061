#pragma once

// The external server import page's state: reads an import link (typed,
// pasted or caught as a pending link), shows the server it names, and on
// confirmation claims it for the signed-in account, sending a guest to the
// sign-in page first.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <functional>
#include <optional>

#include "app/utils/sign_in_opener.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ExternalServerImportPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The payload to confirm; empty for none. Set once, when the page opens.
  Q_PROPERTY(QString payload READ payloadText WRITE setInitialPayload NOTIFY changed)
  Q_PROPERTY(bool hasPayload READ hasPayload NOTIFY changed)
  Q_PROPERTY(QString host READ host NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool editing READ editing WRITE setEditing NOTIFY changed)
  // The text the link input shows; the page writes it back on paste.
  Q_PROPERTY(QString linkText READ linkText NOTIFY linkTextChanged)
  Q_PROPERTY(QString linkHint READ linkHint CONSTANT)

 public:
  explicit ExternalServerImportPageState(QObject* parent = nullptr);

  const std::optional<QString>& payload() const { return payload_; }
  QString payloadText() const { return payload_.value_or(QString()); }
  void setInitialPayload(const QString& payload);
  bool hasPayload() const { return payload_.has_value(); }
  QString host() const;
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  bool hasError() const { return error_.has_value(); }
  bool busy() const { return busy_; }
  bool editing() const { return editing_; }
  void setEditing(bool editing);
  QString linkText() const { return linkText_; }
  QString linkHint() const;

  // Reads the input: an empty text clears the payload and the error.
  Q_INVOKABLE void read_(const QString& text);
  // Every change of the input; ignored while a claim runs.
  Q_INVOKABLE void inputChanged(const QString& text);
  Q_INVOKABLE void pasteFromClipboard_();
  // Claims the server; nothing while busy or without a payload.
  Q_INVOKABLE void connect_();
  async::Task<> claim();

  // Opens the sign-in page and yields its result (true once signed in). Set
  // by the app root; without it a guest cannot go on.
  static inline SignInOpener& openLoginPage = signInOpener();

 Q_SIGNALS:
  void changed();
  void linkTextChanged();
  // The claim succeeded: the page closes with true.
  void closeRequested(bool result);

 private:
  void setBusy(bool busy);

  std::optional<QString> payload_;
  std::optional<QString> error_;
  bool busy_ = false;
  bool editing_ = true;
  QString linkText_;
};

}  // namespace tolvan::app
