/*
 * Opens dialogs written in QML from C++ and lets a coroutine wait for their answer.
 * showKitDialogForResult does the work: it creates the dialog in the window of the `context` item,
 * ties a DialogResultRelay to it, opens it and awaits the completer they share. showKitDialog
 * narrows the answer to an optional bool, and the confirm and protocol warning dialogs only add
 * their file and properties.
 */
#include "app/widgets/app_dialogs.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

#include "platform/async/completer.h"

namespace tolvan::app {

namespace {
constexpr const char* kModule = "qrc:/Tolvan/Widgets/";
}  // namespace

// Completes the waiting caller with the dialog's result once it finished,
// or with an invalid value when the dialog went away first.
class DialogResultRelay : public QObject {
  Q_OBJECT
 public:
  // Being the dialog's child, the relay is destroyed along with it, whoever deletes the dialog.
  DialogResultRelay(QObject* dialog, std::shared_ptr<async::Completer<QVariant>> done)
      : QObject(dialog), done_(std::move(done)) {}
  // Also runs after onFinished, so the completer is then completed a second time and the first
  // result has to be the one that counts.
  ~DialogResultRelay() override { done_->complete(QVariant()); }

 public Q_SLOTS:
  void onFinished(const QVariant& result) {
    done_->complete(result);
    // Deferred because this slot runs inside the dialog's own `finished` signal; deleting the
    // sender at once would pull it away mid-call.
    parent()->deleteLater();
  }

 private:
  std::shared_ptr<async::Completer<QVariant>> done_;
};

async::Task<QVariant> showKitDialogForResult(QQuickItem* context, const QString& file,
                                             QVariantMap properties) {
  QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
  // A null context leaves the engine null, so the first test keeps the second from dereferencing
  // it.
  if (engine == nullptr || context->window() == nullptr) {
    qWarning("[UI] dialog %s without a shown page", qPrintable(file));
    co_return QVariant();
  }
  // A bare name is looked up in the kit's folder: "AppConfirmDialog.qml" becomes
  // "qrc:/Tolvan/Widgets/AppConfirmDialog.qml".
  const bool absolute = file.startsWith(QLatin1String("qrc:")) || file.startsWith(QLatin1String("file:"));
  const QUrl url(absolute ? file : QString::fromLatin1(kModule) + file);
  QQmlComponent component(engine, url);
  // Qt crashes creating a component that did not load: ask first.
  if (!component.isReady()) {
    qWarning("[UI] dialog %s not loaded: %s", qPrintable(file), qPrintable(component.errorString()));
    co_return QVariant();
  }
  // The window's content item is the visual parent, so the dialog is not bound to the place of
  // `context`; this replaces any "parent" the caller passed.
  properties.insert(QStringLiteral("parent"),
                    QVariant::fromValue(context->window()->contentItem()));
  QObject* dialog = component.createWithInitialProperties(properties, engine->rootContext());
  if (dialog == nullptr) {
    qWarning("[UI] dialog %s failed: %s", qPrintable(file), qPrintable(component.errorString()));
    co_return QVariant();
  }
  // The dialog lives with the page's window and goes when the window goes.
  dialog->setParent(context->window());
  auto done = async::Completer<QVariant>::create();
  auto* relay = new DialogResultRelay(dialog, done);
  // Connected before the dialog opens, so that an early finish is not lost. The signal is looked
  // up by name, so each dialog file needs a `finished` signal with one var argument.
  QObject::connect(dialog, SIGNAL(finished(QVariant)), relay, SLOT(onFinished(QVariant)));
  QMetaObject::invokeMethod(dialog, "open");
  // Nothing after this point uses `context`, which may be gone by the time the dialog closes.
  co_return co_await *done;
}

async::Task<std::optional<bool>> showKitDialog(QQuickItem* context, const QString& file,
                                               QVariantMap properties) {
  auto shown = showKitDialogForResult(context, file, std::move(properties));
  const QVariant result = co_await shown;
  // Only a real bool counts and nothing is converted, so a dialog that went away stays distinct
  // from an answer of false.
  co_return result.typeId() == QMetaType::Bool ? std::optional<bool>(result.toBool())
                                               : std::nullopt;
}

async::Task<std::optional<bool>> showAppConfirmDialog(QQuickItem* context, QString message,
                                                      QString confirmKey, QString confirmLabel,
                                                      QString title, ConfirmDialogOptions options) {
  QVariantMap properties{{"message", message},           {"confirmKey", confirmKey},
                         {"confirmLabel", confirmLabel}, {"title", title},
                         {"danger", options.danger},     {"showCancel", options.showCancel},
                         {"closesOnPressOutside", options.closesOnPressOutside}};
  // Options left unset are not passed at all, so the dialog keeps its own values for them.
  if (options.cancelText) properties.insert(QStringLiteral("cancelText"), *options.cancelText);
  if (!options.dialogKey.isEmpty()) properties.insert(QStringLiteral("dialogKey"), options.dialogKey);
  if (!options.cancelKey.isEmpty()) properties.insert(QStringLiteral("cancelKey"), options.cancelKey);
  // A named local, because showKitDialog takes it by reference and it has to live until the await
  // below is over.
  const QString file = QStringLiteral("AppConfirmDialog.qml");
  auto shown = showKitDialog(context, file, std::move(properties));
  co_return co_await shown;
}

async::Task<std::optional<bool>> showRuProtocolWarningDialog(QQuickItem* context,
                                                             bool coreProtocolSelected) {
  const QString file = QStringLiteral("RuProtocolWarningDialog.qml");
  auto shown = showKitDialog(context, file, {{"coreProtocolSelected", coreProtocolSelected}});
  co_return co_await shown;
}

async::Task<bool> StoreRestoreOffer::maybeOffer() {
  co_return false;
}

ValueNotifier<int>& StoreRestoreOffer::restoredRevision() {
  // One counter shared by all callers; listeners hear of it only when the number really changes.
  static ValueNotifier<int> revision(0);
  return revision;
}

}  // namespace tolvan::app

#include "app_dialogs.moc"
