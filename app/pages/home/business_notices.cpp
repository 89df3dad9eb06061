/*
 * Presents what BusinessState holds as texts and rows for QML, in Russian or English. Only the
 * language is kept here: each read goes back to the shared state, and a listener on its changes
 * raises `changed` so that QML reads again. Opening a reply shows it in a dialog and then marks it
 * read.
 */
#include "app/pages/home/business_notices.h"

#include <QDebug>

#include "app/features/business/business_pages.h"
#include "app/features/business/business_state.h"
#include "app/features/business/company_json.h"
#include "app/localization/translations.h"
#include "app/widgets/app_dialogs.h"

namespace tolvan::app {

using company::dataOf;
using company::textAt;

// The language is decided once, here: "ru" and "ru_RU" both give Russian, and a later switch does
// not reach this object.
BusinessNoticesState::BusinessNoticesState(QObject* parent)
    : QObject(parent), russian_(Translations::instance().locale().startsWith(QLatin1String("ru"))) {
  auto& changes = BusinessState::instance().changes;
  const int id = changes.addListener([this](const int&) { Q_EMIT changed(); });
  // The listener holds a raw `this`, so the destructor must remove it; the id is captured by value
  // to outlive this constructor.
  unlisten_ = [id] { BusinessState::instance().changes.removeListener(id); };
}

BusinessNoticesState::~BusinessNoticesState() {
  unlisten_();
}

bool BusinessNoticesState::hasInvitation() const {
  return !BusinessState::instance().invitations().empty();
}

QString BusinessNoticesState::invitationText() const {
  const auto& invitations = BusinessState::instance().invitations();
  if (invitations.empty()) return {};
  // Names only the first invitation, however many are waiting.
  return (russian_ ? QStringLiteral("Приглашение в ") : QStringLiteral("Invitation to ")) +
         textAt(dataOf(invitations.front()), "company_name");
}

QVariantList BusinessNoticesState::replies() const {
  QVariantList out;
  for (const auto& n : BusinessState::instance().notifications()) {
    const auto& data = dataOf(n);
    const auto read = data.find("read");
    // Counts as read only for a JSON true; a missing key or the string "true" means unread.
    out << QVariantMap{{"id", textAt(n, "id")},
                       {"body", textAt(data, "body")},
                       {"read", read != data.end() && read->is_boolean() && read->get<bool>()}};
  }
  return out;
}

QString BusinessNoticesState::replyTitle() const {
  return russian_ ? QStringLiteral("Ответ администратора компании")
                  : QStringLiteral("Company administrator reply");
}

void BusinessNoticesState::openInvitation() {
  async::detach(openBusinessPage());
}

// `id` is taken by value since the coroutine still needs it after the dialog closes.
async::Task<> BusinessNoticesState::openReplyNow(QQuickItem* context, QString id) {
  QString body;
  for (const auto& n : BusinessState::instance().notifications())
    if (textAt(n, "id") == id) body = textAt(dataOf(n), "body");
  ConfirmDialogOptions options;
  options.showCancel = false;
  const bool russian = russian_;
  const QString close = russian ? QStringLiteral("Закрыть") : QStringLiteral("Close");
  const QString title =
      russian ? QStringLiteral("Ответ администратора") : QStringLiteral("Administrator reply");
  co_await showAppConfirmDialog(context, body, QStringLiteral("business-reply-close"), close, title,
                                options);
  // Closed in any way: the reply has been seen.
  try {
    // Touches no member of this object, which may have gone while the dialog was open. A standard
    // exception is logged and not passed on.
    co_await BusinessState::instance().markReplyRead(id);
    qDebug().noquote() << QStringLiteral("[BUSINESS] reply marked read");
  } catch (const std::exception& e) {
    qWarning("[BUSINESS] the reply could not be marked read: %s", e.what());
  }
}

}  // namespace tolvan::app
