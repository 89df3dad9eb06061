#include "app/services/notice_origin.h"

#include "app/services/my_api.h"

namespace tolvan::services {

NoticeOrigin::NoticeOrigin(int accountRevision, QString owner, ScopePtr scope, QObject* parent)
    : QObject(parent),
      accountRevision_(accountRevision),
      owner_(std::move(owner)),
      scope_(std::move(scope)) {}

NoticeOrigin* NoticeOrigin::capture(QObject* parent) {
  ScopePtr scope = MyAPI::auth() ? MyAPI::captureAccountRequestScope() : nullptr;
  return new NoticeOrigin(MyAPI::accountRevision().value(), MyAPI::accountKey().value_or(QString()),
                          std::move(scope), parent);
}

bool NoticeOrigin::isCurrent() const {
  if (MyAPI::accountRevision().value() != accountRevision_) return false;
  if (MyAPI::accountKey().value_or(QString()) != owner_) return false;
  if (scope_) return scope_->isCurrent();
  return !MyAPI::auth();
}

}  // namespace tolvan::services
