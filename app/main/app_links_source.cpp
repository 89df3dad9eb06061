#include "app/main/app_links_source.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <utility>
#include <vector>

#include "app/features/links/app_link_source.h"
#include "platform/channels/method_channel.h"

namespace tolvan::app {

namespace {

// The arguments that are links: a scheme and something after it, never an option.
QStringList linksIn(const QStringList& words) {
  QStringList links;
  for (const QString& word : words) {
    if (word.startsWith('-')) continue;
    const QUrl url(word, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty() && word.size() > url.scheme().size() + 1)
      links.push_back(word);
  }
  return links;
}

}  // namespace

void installAppLinkSource(const std::vector<std::string>& launchArgs,
                          channels::BinaryMessenger* appMessenger) {
  QStringList words;
  for (const auto& a : launchArgs) words.push_back(QString::fromStdString(a));
  const QStringList initial = linksIn(words);
  AppLinkSource& source = AppLinkSource::installed();
  source.initialLink = [initial]() -> std::optional<QString> {
    if (initial.isEmpty()) return std::nullopt;
    return initial.front();
  };
  if (!appMessenger) {
    source.listen = [](std::function<void(QString)>) {};
    return;
  }
  // A later launch may hand its links over before the app listens (its start
  // steps run first): they wait here, in order, for the listener.
  struct Intake {
    std::vector<QString> waiting;
    std::function<void(QString)> listener;
  };
  auto intake = std::make_shared<Intake>();
  channels::MethodChannel(*appMessenger, kAppLinksChannel)
      .setMethodCallHandler([intake](const channels::MethodCall& call,
                                     std::unique_ptr<channels::MethodResult> result) {
        if (call.method != "onLink") return result->notImplemented();
        // The window's program hands over a later launch's arguments as a list, each whole.
        const auto* list = call.arguments.getIf<channels::EncodableList>();
        if (!list) return result->error("INVALID_ARGS", "Expected the launch arguments as a list");
        QStringList words;
        for (const auto& word : *list) {
          const auto* text = word.getIf<std::string>();
          if (!text) return result->error("INVALID_ARGS", "Expected every argument as text");
          words.push_back(QString::fromStdString(*text));
        }
        const QStringList links = linksIn(words);
        result->success();
        for (const QString& link : links) {
          if (intake->listener)
            intake->listener(link);
          else
            intake->waiting.push_back(link);
        }
      });
  source.listen = [intake](std::function<void(QString)> onLink) {
    intake->listener = std::move(onLink);
    for (const QString& link : std::exchange(intake->waiting, {})) intake->listener(link);
  };
}

}  // namespace tolvan::app
