#pragma once

// The share sheet of this platform, which has no system one: the text can be
// copied or handed to the mail program as a "mailto" link; a snack bar says
// what a copy did. It answers "success" (copied, or the mail program took
// it), "dismissed" (closed without a choice) or "unavailable" (no window to
// show it in, or no mail program took the link, when the text is copied
// instead and a snack bar says so).

#include <QQuickItem>
#include <QString>
#include <functional>

#include "platform/async/task.h"

namespace tolvan::app {

async::Task<QString> showShareSheet(QQuickItem* context, QString text, QString subject);

// The "mailto" link that carries the subject and the text.
QString shareMailtoLink(const QString& text, const QString& subject);

// The clipboard write of the share actions; tests replace it.
std::function<void(const QString&)>& shareClipboard();

}  // namespace tolvan::app
