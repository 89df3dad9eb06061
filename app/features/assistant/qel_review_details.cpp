/*
 * Turns an action's parameters into the translated texts of its card, where a missing or mistyped
 * parameter leads to a fallback text or a dropped row. Title and description share one helper that
 * resolves the protocol name. The detail rows are first gathered as pairs of field and text and
 * translated only at the end, because a renewal price changes the field an amount is listed under.
 */
#include "app/features/assistant/qel_review_details.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/features/assistant/qel_controller.h"
#include "app/localization/plural_form.h"
#include "app/localization/translations.h"
#include "app/services/qel_action_params.h"

namespace tolvan::app {

using models::Json;

namespace {

QString protocolTitle(const QString& key, const QString& protocol) {
  return tr(key, {{QStringLiteral("protocol"), protocol}});
}

// A string as it is, a number in its JSON form; nothing for other values.
std::optional<QString> rowText(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_number()) return QString::fromStdString(value.dump());
  return std::nullopt;
}

}  // namespace

// Also none when the protocol parameter is not recognised; title and description then keep the
// action's own text.
std::optional<QString> qelCardProtocolName(const QelAction& action) {
  if (action.kind != "app_set_protocol") return std::nullopt;
  const auto protocol = qelProtocolParameter(qelField(action.parameters, "protocol"));
  if (!protocol) return std::nullopt;
  return QString::fromStdString(vpn::displayName(*protocol));
}

QString qelCardTitle(const QelAction& action) {
  const auto protocol = qelCardProtocolName(action);
  const QString own = QString::fromStdString(action.title);
  // Own text wins unless it is blank. Blank text without a protocol name is returned as it is, so
  // the result can be empty.
  if (!own.trimmed().isEmpty() || !protocol) return own;
  return protocolTitle(QStringLiteral("qel_set_protocol_title"), *protocol);
}

QString qelCardDescription(const QelAction& action) {
  const auto protocol = qelCardProtocolName(action);
  const QString own = QString::fromStdString(action.description);
  if (!own.trimmed().isEmpty() || !protocol) return own;
  return protocolTitle(QStringLiteral("qel_set_protocol_description"), *protocol);
}

QString qelPayLabel(const QelAction& action) {
  const auto method = qelPaymentMethod(qelField(action.parameters, "payment_method"));
  if (!method) return tr(QStringLiteral("qel_payment"));
  // The method becomes the end of the translation key, so each value qelPaymentMethod can return
  // needs an entry under this prefix.
  const QString key = QStringLiteral("qel_pay_with.") + QString::fromStdString(*method);
  return tr(key);
}

bool qelShowsPayButton(const QelController& controller) {
  const auto& context = controller.checkoutContext();
  // Only an existing checkout context can hide the button; without one it shows.
  return !context || context->showsPayButton;
}

// Needs both a positive whole term and a known unit. A term of " 3 " with the period "Months" is
// read as 3 and "month", so the key is "qel_duration.month" with the count 3.
std::optional<QString> QelReviewDetails::duration() const {
  std::optional<long long> term;
  // Accepts an integer or a string holding one. Both 2.5 and "2.5" leave the term unset, and the
  // duration is then omitted.
  const Json& t = qelField(parameters_, "term");
  if (t.is_number_integer()) {
    term = t.get<long long>();
  } else if (t.is_string()) {
    bool ok = false;
    const long long parsed = QString::fromStdString(t.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) term = parsed;
  }
  const Json& p = qelField(parameters_, "period");
  QString unit;
  if (p.is_string()) {
    const QString period = QString::fromStdString(p.get<std::string>()).trimmed().toLower();
    // Accepts singular and plural, but the unit is kept in the singular because it completes the
    // translation key.
    for (const char* u : {"day", "week", "month", "year"})
      if (period == QLatin1String(u) || period == QLatin1String(u) + QLatin1Char('s')) unit = u;
  }
  if (!term || *term <= 0 || unit.isEmpty()) return std::nullopt;
  return trPlural(QStringLiteral("qel_duration.") + unit, *term);
}

QStringList QelReviewDetails::build() const {
  QStringList rows;
  // The field name is also the end of the label's key, so a new field needs a "qel_field_"
  // translation.
  auto row = [&rows](const QString& field, const QString& text) {
    const QString key = QStringLiteral("qel_field_") + field;
    rows << tr(key) + QStringLiteral(": ") + text;
  };
  // A protocol switch has at most this one row, and none when the protocol is not recognised.
  if (kind_ == "app_set_protocol") {
    const auto protocol = qelProtocolParameter(qelField(parameters_, "protocol"));
    if (protocol) row(QStringLiteral("protocol"), QString::fromStdString(vpn::displayName(*protocol)));
    return rows;
  }
  static const std::vector<const char*> routeFields{"preset_name", "destination_name",
                                                    "entry_name", "others_name"};
  static const std::vector<const char*> otherFields{"amount", "currency", "payment_method",
                                                    "label", "current_location", "destination"};
  const auto& fields = kind_ == "routes_configure" ? routeFields : otherFields;
  std::vector<std::pair<QString, QString>> entries;  // in order
  for (const char* field : fields) {
    const Json& value = qelField(parameters_, field);
    // Shown by its translated name. An unrecognised method gets no row, where other fields would
    // show their raw value.
    if (std::string_view(field) == "payment_method") {
      if (const auto method = qelPaymentMethod(value)) {
        const QString key = QStringLiteral("qel_payment_method.") + QString::fromStdString(*method);
        entries.emplace_back(field, tr(key));
      }
    } else if (const auto text = rowText(value)) {
      entries.emplace_back(field, *text);
    }
  }
  if (const auto d = duration()) entries.emplace_back(QStringLiteral("duration"), *d);
  // The amount is a renewal price here, so it moves to its own label at the end of the list.
  // Amount "9.99" and currency "EUR" become currency "EUR", then renewal_amount "9.99", with any
  // duration between them.
  if (kind_ == "service_change_location" &&
      qelField(parameters_, "amount_kind") == "renewal_period_price") {
    const auto amount = std::find_if(entries.begin(), entries.end(),
                                     [](const auto& e) { return e.first == "amount"; });
    if (amount != entries.end()) {
      // Copied before the erase, which invalidates the iterator and destroys the string it points
      // to.
      const QString text = amount->second;
      entries.erase(amount);
      entries.emplace_back(QStringLiteral("renewal_amount"), text);
    }
    const Json& charge = qelField(parameters_, "charge_now");
    // Only a numeric zero adds this row; the string "0" does not count as a number.
    if (charge.is_number() && charge == 0) entries.emplace_back(QStringLiteral("charge_now"), "0");
  }
  for (const auto& [key, text] : entries) row(key, text);
  return rows;
}

}  // namespace tolvan::app
