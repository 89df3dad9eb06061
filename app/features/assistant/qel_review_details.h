#pragma once

// What an action card says before the user confirms: its title and
// description, the rows of details from the parameters, its pay button's
// label and whether a pay button may show. Computed from the action and the
// UI language; nothing is fetched.

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "app/services/qel_protocol.h"

namespace tolvan::app {

class QelController;

// The display name of a protocol switch's protocol; none for other kinds.
std::optional<QString> qelCardProtocolName(const QelAction& action);
// The action's own texts, or for a protocol switch without a title the translated ones.
QString qelCardTitle(const QelAction& action);
QString qelCardDescription(const QelAction& action);
QString qelPayLabel(const QelAction& action);
bool qelShowsPayButton(const QelController& controller);

class QelReviewDetails {
 public:
  QelReviewDetails(models::Json parameters, std::string kind)
      : parameters_(std::move(parameters)), kind_(std::move(kind)) {}
  // "<field label>: <text>" per row, in the kind's order.
  QStringList build() const;
  // The translated term and period ("3 months"), or none.
  std::optional<QString> duration() const;

 private:
  models::Json parameters_;
  std::string kind_;
};

}  // namespace tolvan::app
