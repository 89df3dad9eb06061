#pragma once

// What the drawn gift card needs: its texts in the card's own language (the
// app's own texts until they load, and for a language that does not), the
// design's gradient and badge, the decor painted from a fixed seed so that a
// design always looks the same, and the small helpers every gift page
// shares (status colours and labels, plan labels, codes in fours, dates).

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPainter>
#include <QQuickPaintedItem>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <optional>

namespace tolvan::app {

struct GiftStatusLook {
  QColor color;
  QString labelKey;
};
GiftStatusLook giftStatusLook(const QString& status);

// The three gradient colours of a design, top-left to bottom-right; any
// unknown design is "jelly".
QStringList giftDesignColors(const QString& design);
QString giftDesignBadge(const QString& design);  // the badge's glyph

// The decor's seed: the low 16 bits of the design name's FNV-1a hash, the
// same in every process (Qt's string hash is seeded per process).
quint32 giftDecorSeed(const QString& design);
// Paints the scattered decor of `design` over `size`: 10 items compact, 26 otherwise.
void paintGiftDecor(QPainter& painter, const QSizeF& size, const QString& design, bool compact);

// Fills `size`, inside corners of `radius`, with the design's three colours
// running from the top-left corner to the bottom-right one, and draws a
// border of `borderWidth` in `borderColor` when it is above 0.
void paintGiftGradient(QPainter& painter, const QSizeF& size, const QString& design,
                       qreal radius, qreal borderWidth = 0, const QColor& borderColor = {});

// The card's ground: the design's diagonal gradient in rounded corners (a
// Rectangle's gradient runs only along one axis).
class GiftBackdrop : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString design READ design WRITE setDesign NOTIFY changed)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY changed)
  Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY changed)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY changed)

 public:
  explicit GiftBackdrop(QQuickItem* parent = nullptr);
  QString design() const { return design_; }
  void setDesign(const QString& design);
  qreal radius() const { return radius_; }
  void setRadius(qreal radius);
  qreal borderWidth() const { return borderWidth_; }
  void setBorderWidth(qreal width);
  QColor borderColor() const { return borderColor_; }
  void setBorderColor(const QColor& color);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  void set();
  QString design_ = QStringLiteral("jelly");
  qreal radius_ = 0;
  qreal borderWidth_ = 0;
  QColor borderColor_;
};

// The decor layer of a card; repainted only when its design or form changes.
class GiftDecor : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString design READ design WRITE setDesign NOTIFY designChanged)
  Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY designChanged)

 public:
  explicit GiftDecor(QQuickItem* parent = nullptr);
  QString design() const { return design_; }
  void setDesign(const QString& design);
  bool compact() const { return compact_; }
  void setCompact(bool compact);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void designChanged();

 private:
  QString design_ = QStringLiteral("jelly");
  bool compact_ = false;
};

// The texts of one card. A language change loads that language's texts; an
// answer for a language changed meanwhile is dropped, and the texts before it
// stay until the new ones arrive.
class GiftCardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString lang READ lang WRITE setLang NOTIFY changed)
  Q_PROPERTY(int termMonths MEMBER termMonths_ NOTIFY changed)
  Q_PROPERTY(QString recipientName MEMBER recipientName_ NOTIFY changed)
  Q_PROPERTY(QString message MEMBER message_ NOTIFY changed)
  Q_PROPERTY(QString senderName MEMBER senderName_ NOTIFY changed)
  Q_PROPERTY(bool preview MEMBER preview_ NOTIFY changed)
  Q_PROPERTY(bool unpaid MEMBER unpaid_ NOTIFY changed)

  Q_PROPERTY(QString badge READ badge NOTIFY changed)
  Q_PROPERTY(QString term READ term NOTIFY changed)
  Q_PROPERTY(QString forLine READ forLine NOTIFY changed)      // "" when no name
  Q_PROPERTY(QString messageText READ messageText NOTIFY changed)
  Q_PROPERTY(QString fromLine READ fromLine NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)
  Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)

 public:
  explicit GiftCardModel(QObject* parent = nullptr);
  ~GiftCardModel() override;

  QString lang() const { return lang_; }
  void setLang(const QString& lang);
  QString badge() const;
  QString term() const;
  QString forLine() const;
  QString messageText() const { return message_.trimmed(); }
  QString fromLine() const;
  QString note() const;
  bool rightToLeft() const { return lang_ == QLatin1String("ar") || lang_ == QLatin1String("ur"); }
  bool loaded() const { return strings_.has_value(); }

 Q_SIGNALS:
  void changed();

 private:
  QString text(const QString& key, const QVariantMap& values = {}) const;

  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  QString lang_;
  int termMonths_ = 1;
  QString recipientName_, message_, senderName_;
  bool preview_ = false;
  bool unpaid_ = false;
  std::optional<QVariantMap> strings_;
};

// The helpers the gift pages' QML shares.
class GiftKit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit GiftKit(QObject* parent = nullptr) : QObject(parent) {}
  Q_INVOKABLE QString statusColor(const QString& status) const;
  Q_INVOKABLE QString statusKey(const QString& status) const;
  Q_INVOKABLE QStringList designColors(const QString& design) const {
    return giftDesignColors(design);
  }
  Q_INVOKABLE QString designBadge(const QString& design) const { return giftDesignBadge(design); }
  Q_INVOKABLE QString planLabel(int months) const;
  Q_INVOKABLE QString formatCode(const QString& code) const;
  Q_INVOKABLE QString appLanguage() const;
  // The card languages in the menu's order: [{code, name}].
  Q_INVOKABLE QVariantList cardLanguages() const;
  Q_INVOKABLE QStringList designs() const;
};

// A date in the app's locale, with "HH:mm" when `withTime`; "" for none.
QString giftDateText(const std::optional<QDateTime>& at, bool withTime);

}  // namespace tolvan::app
