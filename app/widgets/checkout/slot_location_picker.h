#pragma once

// The sheet that picks the location of one extra slot of a one-time order:
// the countries' cities with a search, closed with the picked city or with
// nothing.

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <optional>
#include <vector>

#include "app/models/vpn_package_model.h"
#include "platform/async/task.h"

namespace tolvan::app {

struct SlotLocationPick {
  models::VpnCity city;
  models::VpnCountry country;
};

class SlotLocationPickerState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  // {key, country, city, flag} of the cities the query finds, in list order.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  SlotLocationPickerState(std::vector<models::VpnCountry> countries, int slotNumber,
                          QString languageCode, QObject* parent = nullptr);

  QString title() const;
  QString query() const { return query_; }
  void setQuery(const QString& query);
  QVariantList rows() const;
  bool finished() const { return finished_; }
  const std::optional<SlotLocationPick>& result() const { return result_; }

  Q_INVOKABLE void pick(int row);
  // The close button, a tap outside or Escape.
  Q_INVOKABLE void dismiss();

 Q_SIGNALS:
  void changed();
  void closed();

 private:
  void search();
  void finish(std::optional<SlotLocationPick> result);

  std::vector<models::VpnCountry> countries_;
  int slotNumber_;
  QString languageCode_;
  QString query_;
  std::vector<SlotLocationPick> hits_;
  bool finished_ = false;
  std::optional<SlotLocationPick> result_;
};

// Opens the picker over `context`'s window for slot `slotNumber` (counted
// from 1); none when closed without a city or when the page went.
async::Task<std::optional<SlotLocationPick>> showSlotLocationPicker(
    QQuickItem* context, std::vector<models::VpnCountry> countries, int slotNumber,
    QString languageCode);

}  // namespace tolvan::app
