#pragma once

// The settings' app pages: the UI language, the about page with the
// service's sites and contacts, and the desktop tray options.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>
#include <memory>

#include "app/features/notifications/notification_settings.h"
#include "platform/async/task.h"

namespace tolvan::app {

class ChangeLanguagePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // {code, name, flag, current} in the languages' alphabetical order.
  Q_PROPERTY(QVariantList languages READ languages NOTIFY changed)

 public:
  explicit ChangeLanguagePageState(QObject* parent = nullptr);
  // The UI language in canonical form ("in" reads "id").
  static QString currentCode();
  static QString codeOf(const QString& locale);
  QVariantList languages() const;
  Q_INVOKABLE void choose(const QString& code);

 Q_SIGNALS:
  void changed();
};

class AboutPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "version" and the package's version with its build, once read.
  Q_PROPERTY(QString versionLine READ versionLine NOTIFY changed)
  Q_PROPERTY(QString officialHost READ officialHost CONSTANT)
  Q_PROPERTY(QString mirrorHost READ mirrorHost CONSTANT)

 public:
  explicit AboutPageState(QObject* parent = nullptr);
  // Opens an address; tests replace it. True when it opened.
  static inline std::function<async::Task<bool>(QString url)> open;
  // The platform's answer whether it can open an address.
  static inline std::function<bool(const QString& url)> canOpen;

  QString versionLine() const;
  QString officialHost() const;
  QString mirrorHost() const;
  // The site bases with the UI language's prefix.
  QString officialUrl() const;
  QString mirrorUrl() const;
  // A site page ("/privacy-policy") under the UI language's prefix.
  static QString sitePage(const QString& path);
  static QString sitePageFor(const QString& locale, const QString& path);
  // The support mailbox with its subject and greeting, each encoded.
  static QString mailtoUrl();

  Q_INVOKABLE void start();
  Q_INVOKABLE void openOfficial();
  Q_INVOKABLE void openMirror();
  Q_INVOKABLE void openSitePage(const QString& path);
  Q_INVOKABLE void openSupportBot();
  Q_INVOKABLE void openMail();
  Q_INVOKABLE void openSocial(const QString& which);
  async::Task<> launch_(QString url);
  async::Task<bool> openIfAble_(QString url);

 Q_SIGNALS:
  void changed();
  // A link could not be opened: the alert's title and text.
  void alert(const QString& title, const QString& text);

 private:
  QString version_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

class DesktopTrayPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Rows: {key, title, hint, value, enabled}.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool iconUnavailable READ iconUnavailable NOTIFY changed)
  Q_PROPERTY(bool startupUnsupported READ startupUnsupported NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  explicit DesktopTrayPageState(QObject* parent = nullptr);
  ~DesktopTrayPageState() override;
  QVariantList rows() const;
  bool iconUnavailable() const;
  bool startupUnsupported() const;
  QString error() const;

  Q_INVOKABLE void start();
  Q_INVOKABLE void setRow(const QString& key, bool value);
  Q_INVOKABLE void quit();
  async::Task<> saveAlerts_(bool value);
  async::Task<> loadNotifications_();

 Q_SIGNALS:
  void changed();
  void snack(const QString& text);

 private:
  NotificationSettings notifications_;
  bool savingAlerts_ = false;
  int trayListener_ = 0;
  int revisionListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
