// Qt Network headers for the precompiled headers.

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
