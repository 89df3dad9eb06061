/*
 * The three parameter readers first refuse a value that is not a string, then apply their own test
 * and return the value in typed form or none. qelConnectionReport() takes plain text instead and
 * copies it line by line, leaving out lines with either of two prefixes. No state is kept between
 * calls.
 */
#include "app/services/qel_action_params.h"

#include <QString>
#include <array>
#include <string_view>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app {

namespace {

constexpr std::array<std::string_view, 14> kPaymentMethods{
    "stripe_card",          "stripe_applepay",     "stripe_googlepay",     "stripe_samsungpay",
    "stripe_crypto",        "paypal",              "cryptomus",            "payssion_bankcard_ru",
    "payssion_sbp_ru",      "payssion_yoomoney_ru", "payssion_sberpay_ru", "payssion_tbank_ru",
    "payssion_mirpay_ru",   "payssion_unionpay_cn"};

}  // namespace

std::optional<vpn::VPNProtocolType> qelProtocolParameter(const models::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string trimmed =
      QString::fromStdString(value.get<std::string>()).trimmed().toStdString();
  if (trimmed.empty()) return std::nullopt;
  // Backend names come first, so a text that is both a backend name and a value name takes the
  // factory's type.
  if (auto type = vpn::VPNProtocolFactory::typeFromBackendName(trimmed)) return type;
  for (const vpn::VPNProtocolType type : vpn::kAllProtocolTypes)
    if (vpn::valueName(type) == trimmed) return type;
  return std::nullopt;
}

std::optional<std::string> qelPaymentMethod(const models::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // The comparison is exact: "PayPal" or " paypal" gives none.
  for (const std::string_view method : kPaymentMethods)
    if (method == text) return text;
  return std::nullopt;
}

std::optional<QUrl> qelPaymentUri(const models::Json& value) {
  if (!value.is_string()) return std::nullopt;
  // StrictMode makes a malformed address invalid instead of having QUrl correct it.
  const QUrl url(QString::fromStdString(value.get<std::string>()), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
      !url.userInfo().isEmpty())
    return std::nullopt;
  return url;
}

std::string qelConnectionReport(const std::string& text) {
  std::string out;
  // `first` is kept apart from `out` because the first kept line may be empty: "\nb" must come out
  // as "\nb", not "b".
  bool first = true;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start,
                                (end == std::string::npos ? text.size() : end) - start);
    // "a\nexit:x\nb" becomes "a\nb": the newline of the dropped line goes too.
    if (!line.starts_with("exit:") && !line.starts_with("api:")) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tolvan::app
