// Feeds arbitrary text to the app's readers of links that other programs
// open it with or that a user pastes: share, gift, external server, device,
// business, purchase, free and letter links. None may crash; what each
// accepts must have the shape the rest of the app relies on.

#include <cstdint>
#include <cstdlib>

#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include "app/features/checkout/purchase_links.h"
#include "app/features/gift/gift_records.h"
#include "app/features/links/business_links.h"
#include "app/features/links/device_links.h"
#include "app/features/links/free_vpn_links.h"
#include "app/features/links/gift_links.h"
#include "app/features/links/letter_click_links.h"
#include "app/features/links/share_links.h"
#include "app/services/external_server_links.h"

using namespace tolvan::app;
using tolvan::services::ExternalServerLinks;

namespace {

bool whole(const QString& text, const char* pattern) {
  const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
  return re.match(text).hasMatch();
}

void readUrl(const QUrl& uri) {
  if (const auto token = BusinessLinks::tokenFromUri(uri)) {
    if (!whole(*token, "[A-Za-z0-9_-]{43}")) std::abort();
  }
  if (FreeVpnLinks::accepts(uri) && (uri.scheme().toLower() != QLatin1String("tolvanvpn") ||
                                     uri.host().toLower() != QLatin1String("free")))
    std::abort();
  if (const auto token = LetterClickLinks::tokenOf(uri)) {
    if (!whole(*token, "[0-9a-f]{32}")) std::abort();
  }
  (void)purchaseEntryFromUri(uri);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

  if (const auto token = ShareLinks::tokenFromText(text)) {
    if (!whole(*token, "[A-Za-z0-9_-]{32,64}")) std::abort();
  }
  if (const auto code = GiftLinks::codeFromText(text)) {
    if (!whole(*code, "[A-Z0-9]{16}") || GiftCode::normalize(*code) != code) std::abort();
  }
  if (const auto code = DeviceLinks::codeFromText(text)) {
    if (!whole(*code, "[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}") || DeviceLinks::valid(*code) != code)
      std::abort();
  }
  if (const auto payload = ExternalServerLinks::payloadFromText(text)) {
    try {
      if (ExternalServerLinks::host(*payload).isEmpty()) std::abort();
    } catch (const std::invalid_argument&) {
      std::abort();
    }
  } else {
    try {
      (void)ExternalServerLinks::host(text);
    } catch (const std::invalid_argument&) {
    }
  }
  readUrl(QUrl(text, QUrl::StrictMode));
  readUrl(QUrl(text, QUrl::TolerantMode));
  return 0;
}
