#pragma once

// Opens a dialog or sheet of the checkout kit over a page's window with its
// state object, and waits until the state closes it or the page goes.

#include <QDebug>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

// Creates the dialog at `url` over `context`'s window with `state`, opens it
// and waits for the state's close or the dialog's end. False when it went first.
template <typename State>
async::Task<bool> runDialogAt(QQuickItem* context, QUrl url, State* state) {
  QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
  if (!engine || !context->window()) co_return false;
  const QString file = url.fileName();
  QQmlComponent component(engine, url);
  // Qt crashes creating a component that did not load: ask first.
  if (!component.isReady()) {
    qWarning().noquote() << "[CheckoutDialog]" << file << "not loaded:" << component.errorString();
    co_return false;
  }
  QObject* dialog = component.createWithInitialProperties({
      {QStringLiteral("parent"), QVariant::fromValue<QObject*>(context->window()->contentItem())},
      {QStringLiteral("dialogState"), QVariant::fromValue<QObject*>(state)},
  });
  if (!dialog) {
    qWarning().noquote() << "[CheckoutDialog]" << file << "not created:" << component.errorString();
    co_return false;
  }
  // Goes with the page that opened it.
  dialog->setParent(context);
  state->setParent(dialog);
  QPointer<QObject> guard(dialog);
  auto done = async::Completer<>::create();
  QObject::connect(state, &State::closed, dialog, [done] { done->complete(); });
  QObject::connect(dialog, &QObject::destroyed, [done] { done->complete(); });
  QMetaObject::invokeMethod(dialog, "open");
  co_await *done;
  if (!guard) co_return false;
  QMetaObject::invokeMethod(dialog, "close");
  dialog->deleteLater();
  co_return true;
}

// The same for `file` of the kit's `folder`.
template <typename State>
async::Task<bool> runCheckoutDialog(QQuickItem* context, const char* file, State* state,
                                    const char* folder = "checkout/") {
  co_return co_await runDialogAt(context,
                                 QUrl(QStringLiteral("qrc:/Tolvan/Widgets/") +
                                      QString::fromLatin1(folder) + QString::fromLatin1(file)),
                                 state);
}

}  // namespace tolvan::app
