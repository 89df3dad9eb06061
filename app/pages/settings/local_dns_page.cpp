/*
 * Loads, checks and saves the rule text of the account that was current at the first load. The
 * scope captured then is passed to both WindowsLocalDns calls and decides whether the page may
 * still edit. load_ and save_ hold a share of life_ across their awaits, and a listener on the
 * account revision empties the field once the scope is no longer current.
 */
#include "app/pages/settings/local_dns_page.h"

#include <QDebug>

#include "app/localization/translations.h"
#include "app/services/my_api.h"
#include "app/services/windows_local_dns/windows_local_dns.h"
#include "app/utils/app_errors.h"

namespace tolvan::app {

using services::MyAPI;

LocalDnsPageState::LocalDnsPageState(QObject* parent) : QObject(parent) {
  connect(this, &QObject::destroyed, [life = life_] { *life = false; });
  // The listener captures this, so the destructor has to remove it.
  revisionListener_ = MyAPI::accountRevision().addListener([this](int) { accountChanged(); });
}

LocalDnsPageState::~LocalDnsPageState() {
  MyAPI::accountRevision().removeListener(revisionListener_);
}

std::optional<QString> LocalDnsPageState::validate(const QString& text) {
  try {
    (void)WindowsLocalDns::parse(text);
    return std::nullopt;
  } catch (const FormatException&) {
    return app::tr(QStringLiteral("local_dns_invalid"));
  }
}

void LocalDnsPageState::setRules(const QString& text) {
  // An unchanged text emits nothing, which keeps a two-way binding from echoing.
  if (text == rules_) return;
  rules_ = text;
  Q_EMIT changed();
}

bool LocalDnsPageState::editable() const {
  return !busy_ && scope_ && scope_->isCurrent();
}

void LocalDnsPageState::start() {
  async::detach(load_());
}

async::Task<> LocalDnsPageState::load_() {
  // Captured once and kept, so a later load cannot move the page to another account.
  if (!scope_) scope_ = MyAPI::captureAccountRequestScope();
  auto life = life_;
  const services::ScopePtr scope = scope_;
  std::optional<QString> stored;
  try {
    stored = co_await WindowsLocalDns::load(scope);
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[local dns] rules not loaded: ") << e.what();
  }
  if (!*life) co_return;
  // Text that arrives after an account change is dropped without a new message, as accountChanged
  // has already set one. No text at all means the load failed.
  if (stored && scope->isCurrent())
    rules_ = *stored;
  else if (!stored)
    message_ = app::tr(QStringLiteral("local_dns_error"));
  busy_ = false;
  Q_EMIT changed();
}

void LocalDnsPageState::save() {
  async::detach(save_());
}

async::Task<> LocalDnsPageState::save_() {
  if (!scope_ || !scope_->isCurrent()) co_return;
  // An empty string stands for "no error", so a passing text also clears the error of an earlier
  // refused save.
  fieldError_ = validate(rules_).value_or(QString());
  if (!fieldError_.isEmpty()) {
    Q_EMIT changed();
    co_return;
  }
  auto life = life_;
  busy_ = true;
  message_.clear();
  Q_EMIT changed();
  // Success and failure both fall through to the life check below, since no member may be written
  // before it.
  bool saved = false;
  try {
    co_await WindowsLocalDns::save(scope_, rules_);
    saved = true;
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[local dns] rules not saved: ") << e.what();
  }
  if (!*life) co_return;
  message_ = app::tr(saved ? QStringLiteral("local_dns_saved") : QStringLiteral("local_dns_error"));
  busy_ = false;
  Q_EMIT changed();
}

void LocalDnsPageState::accountChanged() {
  // The revision can change while the scope stays current; the text is then left alone.
  if (!scope_ || scope_->isCurrent()) return;
  rules_.clear();
  message_ = app::tr(QStringLiteral("local_dns_error"));
  Q_EMIT changed();
}

}  // namespace tolvan::app
