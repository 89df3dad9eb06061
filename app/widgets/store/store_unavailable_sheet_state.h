#pragma once

// The sheet shown when the store cannot sell: in site mode it walks the user
// to the web site to pay there; in pay-here mode (with a pay callback) it
// offers the methods that can be paid inside the app instead.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/task.h"

class QQuickItem;

namespace tolvan::app {

class StoreUnavailableSheetState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool payHereMode READ payHereMode CONSTANT)
  Q_PROPERTY(QString store READ store CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString body READ body CONSTANT)
  Q_PROPERTY(QStringList steps READ steps CONSTANT)
  Q_PROPERTY(QString caption READ caption CONSTANT)
  Q_PROPERTY(QVariantList chips READ chips CONSTANT)
  Q_PROPERTY(QString primaryText READ primaryText CONSTANT)
  Q_PROPERTY(QString primaryKey READ primaryKey CONSTANT)
  Q_PROPERTY(QString closeText READ closeText CONSTANT)
  Q_PROPERTY(bool finished READ finished NOTIFY closed)

 public:
  using PayHere = std::function<async::Task<>(std::optional<QString> methodId)>;
  struct Props {
    QStringList methodLabels;
    QString siteUrl;
    QString productId;
    std::vector<std::pair<QString, QString>> payMethods;  // method id, label
    PayHere onPayHere;                                     // none: site mode
  };
  // Opens the site; the app's link launcher by default.
  static inline std::function<async::Task<bool>(QString url)> openExternal;

  explicit StoreUnavailableSheetState(Props props, QObject* parent = nullptr);

  bool payHereMode() const { return bool(props_.onPayHere); }
  QString store() const { return QStringLiteral("Google Play"); }
  QString title() const;
  QString body() const;
  QStringList steps() const;
  QString caption() const;
  // {key, label, tappable, methodId} of each chip.
  QVariantList chips() const;
  QString primaryText() const;
  QString primaryKey() const;
  QString closeText() const;
  bool finished() const { return finished_; }

  Q_INVOKABLE void pressPrimary();
  Q_INVOKABLE void tapChip(const QString& methodId);
  Q_INVOKABLE void dismiss();
  async::Task<> openSite();
  async::Task<> payHere(std::optional<QString> methodId);

 Q_SIGNALS:
  void closed();

 private:
  void close();
  Props props_;
  bool finished_ = false;
};

// The web site's sign-in page in that language.
QString storeSignInUrl(const QString& languageCode);

// Records the sheet's showing and shows it over `context`'s window until it closes.
async::Task<> showStoreUnavailableSheet(QQuickItem* context, QStringList methodLabels,
                                        StoreUnavailableSheetState::PayHere onPayHere,
                                        std::vector<std::pair<QString, QString>> payMethods,
                                        QString productId, QString siteUrl);

}  // namespace tolvan::app
