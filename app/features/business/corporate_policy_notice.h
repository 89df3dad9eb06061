#pragma once

// The card that explains a company service's policy on its settings page:
// who manages it, whether the company's connection journal is on, and the
// routes and blocks its rules set. It reads the policy once when created and
// again on a retry; it acts on nothing. Texts are Russian for a Russian UI,
// else English.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/async/task.h"

namespace tolvan::app {

class CorporatePolicyNoticeModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString explanation READ explanation CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)
  Q_PROPERTY(QString retryText READ retryText CONSTANT)
  Q_PROPERTY(bool hasPolicy READ hasPolicy NOTIFY changed)
  Q_PROPERTY(QString journalTitle READ journalTitle NOTIFY changed)
  Q_PROPERTY(QString journalText READ journalText NOTIFY changed)
  Q_PROPERTY(QString policyName READ policyName NOTIFY changed)
  Q_PROPERTY(QString ruleCount READ ruleCount NOTIFY changed)
  Q_PROPERTY(QString routesTitle READ routesTitle CONSTANT)
  // {title, subtitle} per rule, in order.
  Q_PROPERTY(QVariantList rules READ rules NOTIFY changed)

 public:
  CorporatePolicyNoticeModel(QString serviceId, bool russian, QObject* parent = nullptr);
  ~CorporatePolicyNoticeModel() override;

  QString title() const;
  QString explanation() const;
  bool loading() const { return loading_; }
  QString failure() const;
  QString retryText() const;
  bool hasPolicy() const { return policy_.has_value(); }
  QString journalTitle() const;
  QString journalText() const;
  QString policyName() const;
  QString ruleCount() const;
  QString routesTitle() const;
  QVariantList rules() const;

  Q_INVOKABLE void retry();
  async::Task<> load();

  // A rule's title from its preset: its listed hosts for a company's own
  // preset, a country, the preset's name in `language`, else its id.
  static QString ruleName(const nlohmann::json& rule, const nlohmann::json& presets,
                          const QString& language, bool russian);
  static QString destinationText(const nlohmann::json& destination, bool russian);

 Q_SIGNALS:
  void changed();

 private:
  QString serviceId_;
  bool russian_;
  bool loading_ = false;
  bool failed_ = false;
  int generation_ = 0;
  std::optional<nlohmann::json> policy_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
