/*
 * Manages system notices about blocked sites for one VPN start at a time, tying each start to an
 * account, a payload digest and random ids. A start goes through prepare, markDispatched and
 * didReady; didReady checks the core's first snapshot, saves a receipt, sends the notification
 * preference and polls if the core makes no notices itself. restoreForTap rebuilds a start from
 * the receipt, so that a tap can still be matched to its notice. The central shared state is
 * current_. Accounts and starts can change during any wait, so coroutines check the start again
 * before acting on a result.
 */
#include "app/features/notifications/blocked_os_notifications.h"

#include <openssl/rand.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QUuid>
#include <stdexcept>

#include "app/features/notifications/local_notifier.h"
#include "app/localization/app_locale.h"
#include "app/services/api_deployment.h"
#include "app/services/app_error_metadata.h"
#include "app/services/app_host.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/outbound_links.h"
#include "app/services/start_diagnostics.h"
#include "common/json/json_decode.h"
#include "platform/async/channel_call.h"
#include "platform/async/timer.h"

namespace tolvan::app {

namespace core_calls = channels::core_calls;

using channels::EncodableMap;
using channels::EncodableValue;
using models::Json;
using services::MyAPI;

namespace {

// match() looks for the pattern anywhere in the text, so a pattern meant to cover the whole text
// must bring its own ^ and $.
bool matches(const QString& text, const char* pattern) {
  const QRegularExpression re(QString::fromLatin1(pattern));
  return re.match(text).hasMatch();
}

// Only lower-case digits pass, which is what sha256Hex and random() produce: 32 bytes give 64
// digits, 16 bytes give 32.
const char* kHex64 = "^[0-9a-f]{64}$";
const char* kHex32 = "^[0-9a-f]{32}$";
const char* kUuid = "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";

// A decimal id of at most 19 digits and at most the largest signed 64-bit number.
bool canonicalServiceId(const QString& id) {
  // The pattern rules out signs, leading zeros and "0" itself. Nineteen digits can still be too
  // large, so the conversion decides the rest: 9999999999999999999 matches the pattern but
  // overflows and is refused.
  if (!matches(id, "^[1-9][0-9]{0,18}$")) return false;
  bool ok = false;
  id.toLongLong(&ok);
  return ok;
}

EncodableValue text(const QString& value) {
  return EncodableValue(value.toStdString());
}

// A missing field and one of another type both give nullopt, so a number is not taken for text.
std::optional<QString> textOf(const Json& map, const char* name) {
  const auto it = map.find(name);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

bool textIs(const Json& map, const char* name, const QString& expected) {
  // A missing field is unequal to every expected text, the empty one included, because an empty
  // optional never equals a value.
  return textOf(map, name) == expected;
}

std::optional<qint64> integerOf(const Json& map, const char* name) {
  const auto it = map.find(name);
  // Only JSON integers count; 1.0 and "1" are refused rather than converted.
  if (it == map.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

// Rebuilds a channel value as JSON, going down through lists and maps. Map entries whose key is
// not a string are dropped, and a kind not handled here becomes null, which decode() then rejects
// at the top level because it isn't an object.
Json toJson(const EncodableValue& v) {
  if (const auto* b = v.getIf<bool>()) return *b;
  if (v.isInteger()) return v.longValue();
  if (const auto* d = v.getIf<double>()) return *d;
  if (const auto* t = v.getIf<std::string>()) return *t;
  if (const auto* list = v.getIf<channels::EncodableList>()) {
    Json out = Json::array();
    for (const auto& e : *list) out.push_back(toJson(e));
    return out;
  }
  if (const auto* map = v.getIf<EncodableMap>()) {
    Json out = Json::object();
    for (const auto& [k, e] : *map)
      if (const auto* name = k.getIf<std::string>()) out[*name] = toJson(e);
    return out;
  }
  return nullptr;
}

QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString newUuid() {
  // kUuid accepts neither braces nor capitals, so notice ids have to be made in this form to pass
  // the checks in BlockedOsNotice::valid and handleTap.
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

const QRegularExpression& regionSplit() {
  static const QRegularExpression re(QStringLiteral("[_-]"));
  return re;
}

QString languagePart(const QString& code) {
  // "pt_BR" and "pt-BR" both give "pt". An empty code gives an empty text, which no table holds,
  // so the callers fall back to English.
  return code.split(regionSplit()).value(0).toLower();
}

// UTF-8 literals for one language. `body` carries the placeholder {rule}, which is filled in
// later; `company` is a finished sentence that takes the place of `body` when the rule comes from
// a company.
struct TextRow {
  const char* title;
  const char* body;
  const char* action;
  const char* company;
};

// The "en" row must stay, since textRow falls back on it with at(), which throws if the row is
// missing. Translations have to keep {rule} letter for letter, or the rule will not appear in the
// notice.
const std::map<QString, TextRow>& textTable() {
  static const std::map<QString, TextRow> table{
      {"en",
       {"Site blocked", "Blocked by rule: {rule}", "Why is it blocked?",
        "The site is blocked by your company's rules"}},
      {"ru",
       {"Сайт заблокирован", "Заблокировано правилом: {rule}", "Почему заблокировано",
        "Сайт закрыт правилами вашей компании"}},
      {"zh",
       {"网站已被阻止", "被规则阻止：{rule}", "为什么被阻止？", "该网站已被贵公司的规则阻止"}},
      {"pt",
       {"Site bloqueado", "Bloqueado pela regra: {rule}", "Por que está bloqueado?",
        "O site está bloqueado pelas regras da sua empresa"}},
      {"es",
       {"Sitio bloqueado", "Bloqueado por la regla: {rule}", "¿Por qué está bloqueado?",
        "El sitio está bloqueado por las reglas de tu empresa"}},
      {"de",
       {"Website blockiert", "Durch Regel blockiert: {rule}", "Warum ist sie blockiert?",
        "Die Website ist durch die Regeln Ihres Unternehmens gesperrt"}},
      {"fr",
       {"Site bloqué", "Bloqué par la règle : {rule}", "Pourquoi est-il bloqué ?",
        "Le site est bloqué par les règles de votre entreprise"}},
      {"tr",
       {"Site engellendi", "Kural tarafından engellendi: {rule}", "Neden engellendi?",
        "Site, şirketinizin kurallarıyla engellendi"}},
      {"it",
       {"Sito bloccato", "Bloccato dalla regola: {rule}", "Perché è bloccato?",
        "Il sito è bloccato dalle regole della tua azienda"}},
      {"id",
       {"Situs diblokir", "Diblokir oleh aturan: {rule}", "Mengapa diblokir?",
        "Situs diblokir oleh aturan perusahaan Anda"}},
      {"ur",
       {"سائٹ بلاک ہے", "اس اصول سے بلاک: {rule}", "کیوں بلاک ہے؟",
        "یہ سائٹ آپ کی کمپنی کے اصولوں سے بند ہے"}},
      {"ar",
       {"الموقع محظور", "محظور بالقاعدة: {rule}", "لماذا هو محظور؟",
        "الموقع محظور بموجب قواعد شركتك"}},
  };
  return table;
}

const TextRow& textRow(const QString& code) {
  const auto& table = textTable();
  const auto it = table.find(languagePart(code));
  return it == table.end() ? table.at("en") : it->second;
}

// Texts about the block history for one language, without placeholders. As in textTable, the "en"
// row is the fallback and has to exist.
struct HistoryRow {
  const char* pending;
  const char* unavailable;
  const char* explanation;
};

const std::map<QString, HistoryRow>& historyTable() {
  static const std::map<QString, HistoryRow> table{
      {"en",
       {"Waiting for the VPN history", "Block history is unavailable",
        "System notifications show the site and matched rule. Availability depends on system "
        "permissions and the running VPN."}},
      {"ru",
       {"Ожидаем историю VPN", "История блокировок недоступна",
        "Системное уведомление показывает сайт и сработавшее правило. Доступность зависит от "
        "разрешений системы и работающего VPN."}},
      {"zh",
       {"正在等待 VPN 历史记录", "阻止历史记录不可用",
        "系统通知显示网站及匹配的规则。是否可用取决于系统权限和正在运行的 VPN。"}},
      {"pt",
       {"Aguardando o histórico da VPN", "Histórico de bloqueios indisponível",
        "As notificações do sistema mostram o site e a regra correspondente. A disponibilidade "
        "depende das permissões do sistema e da VPN em execução."}},
      {"es",
       {"Esperando el historial de la VPN", "El historial de bloqueos no está disponible",
        "Las notificaciones del sistema muestran el sitio y la regla coincidente. La "
        "disponibilidad depende de los permisos del sistema y de la VPN activa."}},
      {"de",
       {"VPN-Verlauf wird erwartet", "Blockierungsverlauf nicht verfügbar",
        "Systembenachrichtigungen zeigen die Website und die passende Regel. Die Verfügbarkeit "
        "hängt von Systemberechtigungen und dem laufenden VPN ab."}},
      {"fr",
       {"En attente de l’historique VPN", "Historique des blocages indisponible",
        "Les notifications système affichent le site et la règle correspondante. Leur "
        "disponibilité dépend des autorisations système et du VPN actif."}},
      {"tr",
       {"VPN geçmişi bekleniyor", "Engelleme geçmişi kullanılamıyor",
        "Sistem bildirimleri siteyi ve eşleşen kuralı gösterir. Kullanılabilirlik sistem "
        "izinlerine ve çalışan VPN’e bağlıdır."}},
      {"it",
       {"In attesa della cronologia VPN", "Cronologia dei blocchi non disponibile",
        "Le notifiche di sistema mostrano il sito e la regola corrispondente. La disponibilità "
        "dipende dalle autorizzazioni di sistema e dalla VPN attiva."}},
      {"id",
       {"Menunggu riwayat VPN", "Riwayat pemblokiran tidak tersedia",
        "Notifikasi sistem menampilkan situs dan aturan yang cocok. Ketersediaan bergantung pada "
        "izin sistem dan VPN yang berjalan."}},
      {"ur",
       {"VPN کی تاریخ کا انتظار ہے", "بلاک کی تاریخ دستیاب نہیں",
        "سسٹم کی اطلاع سائٹ اور لاگو اصول دکھاتی ہے۔ دستیابی سسٹم کی اجازتوں اور چلتے VPN پر "
        "منحصر ہے۔"}},
      {"ar",
       {"بانتظار سجل VPN", "سجل الحظر غير متاح",
        "تعرض إشعارات النظام الموقع والقاعدة المطابقة. يعتمد توفرها على أذونات النظام وتشغيل "
        "VPN."}},
  };
  return table;
}

// Writes an absent value as empty text, so the field is present in the stored JSON either way.
QString stored(const std::optional<QString>& value) {
  return value.value_or(QString());
}

}  // namespace

// ---- owner, start, texts, notice ------------------------------------------

bool BlockedOsOwner::valid() const {
  // Checks form only: whether the ids have the shape the core and the ledger work with. Whether
  // the owner still applies is a separate question, answered by isCurrent.
  return matches(ownerEpoch, kHex64) && matches(commandNonce, kHex32) &&
         matches(payloadDigest, kHex64) && canonicalServiceId(serviceId);
}

// `retired` is final and overrides the rest. An owner without a currentCheck counts as not
// current, so a half-built one can't act.
bool BlockedOsOwner::isCurrent() const {
  if (retired) return false;
  if (!accountScope.mayStore()) return false;
  return currentCheck && currentCheck();
}

EncodableMap BlockedOsStart::configuration() const {
  // The texts are picked at the moment of the call, from the app's language and the company flag
  // as they stand then. A change of either reaches the core only with another configure request.
  const BlockedOsText texts = BlockedOsText::forSource(AppLocale::code(), company);
  return EncodableMap{{EncodableValue(core_calls::arg::kSchemaVersion), EncodableValue(1)},
                      {EncodableValue(core_calls::arg::kEnabled), EncodableValue(enabled)},
                      {EncodableValue(core_calls::arg::kPermission), text(permission)},
                      {EncodableValue(core_calls::arg::kOwnerEpoch), text(owner->ownerEpoch)},
                      {EncodableValue(core_calls::arg::kAuthBinding), text(authBinding)},
                      {EncodableValue(core_calls::arg::kPayloadSha256), text(owner->payloadDigest)},
                      {EncodableValue(core_calls::arg::kCommandNonce), text(owner->commandNonce)},
                      {EncodableValue(core_calls::arg::kServiceId), text(owner->serviceId)},
                      {EncodableValue(core_calls::arg::kTitle), text(texts.title)},
                      {EncodableValue(core_calls::arg::kBody), text(texts.body)},
                      {EncodableValue(core_calls::arg::kActionTitle), text(texts.actionTitle)}};
}

// Names one start to the core by epoch, nonce and binding, and asks for a snapshot by default.
// Other requests begin with this map, overwrite the kOrvixRequest entry and add their own
// arguments.
EncodableMap BlockedOsStart::selectors() const {
  return EncodableMap{{EncodableValue(core_calls::arg::kOrvixRequest),
                       EncodableValue(core_calls::request::kBlockNoticeSnapshot)},
                      {EncodableValue(core_calls::arg::kOwnerEpoch), text(owner->ownerEpoch)},
                      {EncodableValue(core_calls::arg::kCommandNonce), text(owner->commandNonce)},
                      {EncodableValue(core_calls::arg::kAuthBinding), text(authBinding)}};
}

BlockedOsText BlockedOsText::forLanguage(const QString& code) {
  const TextRow& row = textRow(code);
  // The site goes on a line of its own above the rule: "{site}\nBlocked by rule: {rule}". Both
  // placeholders are still open at this point.
  return {QString::fromUtf8(row.title), QStringLiteral("{site}\n") + QString::fromUtf8(row.body),
          QString::fromUtf8(row.action)};
}

BlockedOsText BlockedOsText::forSource(const QString& code, bool company) {
  BlockedOsText texts = forLanguage(code);
  // The company sentence has no {rule}, so such a notice names the site but not the rule. Title
  // and action stay as they are.
  if (company) texts.body = QStringLiteral("{site}\n") + QString::fromUtf8(textRow(code).company);
  return texts;
}

BlockedOsText::History BlockedOsText::historyForLanguage(const QString& code) {
  const auto& table = historyTable();
  const auto it = table.find(languagePart(code));
  const HistoryRow& row = it == table.end() ? table.at("en") : it->second;
  return {QString::fromUtf8(row.pending), QString::fromUtf8(row.unavailable),
          QString::fromUtf8(row.explanation)};
}

bool BlockedOsNotice::valid() const {
  // Lengths count UTF-16 units, not bytes, and an empty text fails. The notification id isn't
  // looked at here; BlockedOsLedger::remember checks its range.
  const auto within = [](const QString& t, int most) { return !t.isEmpty() && t.size() <= most; };
  return matches(noticeId, kUuid) && within(title, 128) && within(body, 768) &&
         within(actionTitle, 128);
}

// The payload has exactly three keys, and handleTap refuses any other number, so adding a key
// means changing that check too. Without an owner the epoch is empty and matches no valid owner.
QString BlockedOsNotice::payload() const {
  Json doc = Json::object();
  doc["kind"] = "blocked_site_native_v1";
  doc["owner_epoch"] = owner ? owner->ownerEpoch.toStdString() : std::string();
  doc["notice_id"] = noticeId.toStdString();
  return QString::fromStdString(doc.dump());
}

int BlockedOsNotice::idForSequence(qint64 seq) {
  // Folds the sequence into 64 ids. In C++ the remainder takes the sign of the dividend, so
  // negative ones are shifted up: 130 gives 2, and -1 gives 63. Blocks 64 apart share an id, and
  // the newer one then replaces the older one's entry in the tap ledger.
  qint64 rest = seq % 64;
  if (rest < 0) rest += 64;
  return LocalNotifier::kFirstBlockedId + static_cast<int>(rest);
}

// ---- rule gate ------------------------------------------------------------

std::optional<models::BlockedSite> BlockedOsRuleGate::next(
    const std::vector<models::BlockedSite>& sites) {
  // A negative lastSeen_ means no snapshot has been seen yet. An empty first snapshot sets it to
  // 0, so the first block after it already counts as new.
  if (sites.empty()) {
    if (lastSeen_ < 0) lastSeen_ = 0;
    return std::nullopt;
  }
  std::int64_t top = sites.front().seq;
  for (const auto& s : sites) top = std::max(top, s.seq);
  // A first snapshot that isn't empty only sets the baseline, so blocks from before the gate began
  // raise no notice. With sequences 5 and 9, lastSeen_ becomes 9 and nothing is returned; a later
  // 10 is new.
  if (lastSeen_ < 0) {
    lastSeen_ = top;
    return std::nullopt;
  }
  const QDateTime now = clock_();
  // Rules are compared and remembered by their SHA-256 digest, not by their text.
  const auto digestOf = [](const std::string& rule) {
    return sha256Hex(QByteArray::fromStdString(rule)).toStdString();
  };
  std::optional<models::BlockedSite> chosen;
  // Notices are at least 30 seconds apart. Blocks arriving sooner are not queued: lastSeen_ still
  // moves past them below, so one that comes 20 seconds after a notice is never announced.
  const bool spaced = !lastNotice_ || lastNotice_->secsTo(now) >= 30;
  if (spaced) {
    for (const auto& s : sites) {
      // Goes through the sites in the order given and takes the first that qualifies, so one call
      // yields at most one notice.
      if (s.seq <= lastSeen_ || s.seq <= 0) continue;
      const std::string digest = digestOf(s.rule);
      const auto it = std::find_if(digests_.begin(), digests_.end(),
                                   [&](const auto& d) { return d.first == digest; });
      // The same rule stays quiet for 600 seconds after its notice, but the search goes on, so
      // another rule in the same snapshot can still be chosen.
      if (it != digests_.end() && it->second.secsTo(now) < 600) continue;
      chosen = s;
      break;
    }
  }
  // Moves on whether or not a site was chosen, so each snapshot is judged once.
  lastSeen_ = top;
  if (!chosen) return std::nullopt;
  const std::string digest = digestOf(chosen->rule);
  const auto it = std::find_if(digests_.begin(), digests_.end(),
                               [&](const auto& d) { return d.first == digest; });
  if (it != digests_.end()) {
    it->second = now;
  } else {
    // Entries keep the order in which they were added, and a repeated rule updates its time in
    // place. When the list is full, the entry dropped is the one added first, not the one shown
    // longest ago.
    if (digests_.size() >= kMaxDigests) digests_.erase(digests_.begin());
    digests_.emplace_back(digest, now);
  }
  lastNotice_ = now;
  return chosen;
}

// Returns to the state before any snapshot, so the next one only sets a new baseline. fetch() does
// this when the core's history generation changes.
void BlockedOsRuleGate::reset() {
  lastSeen_ = -1;
  lastNotice_.reset();
  digests_.clear();
}

// ---- ledger ---------------------------------------------------------------

async::Task<std::set<int>> BlockedOsLedger::inventory() {
  // Joins the ids issued in this run with those stored earlier. Entries that aren't numbers, or
  // lie outside the blocked range, are skipped, so a damaged list can't bring in the id of some
  // other notification.
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  std::set<int> ids = issued_;
  for (const QString& entry : prefs->getStringList(kInventoryKey).value_or(QStringList())) {
    bool ok = false;
    const int id = entry.toInt(&ok);
    if (ok && LocalNotifier::isBlockedId(id)) ids.insert(id);
  }
  co_return ids;
}

async::Task<> BlockedOsLedger::forgetInventory() {
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  const bool removed = co_await prefs->remove(kInventoryKey);
  // Thrown before issued_ is cleared, so after a failed removal the ids are still in memory for
  // another attempt.
  if (!removed) throw NotifierStateError("Block notification cleanup inventory was not saved");
  issued_.clear();
}

async::Task<bool> BlockedOsLedger::remember(const BlockedOsNotice& noticeRef) {
  // Copied because a coroutine keeps only the reference in its frame, and the caller's notice may
  // be gone after the first wait.
  const BlockedOsNotice notice = noticeRef;
  const BlockedOsOwnerPtr owner = notice.owner;
  if (!owner || !owner->isCurrent() || !owner->valid() || !notice.valid() ||
      !LocalNotifier::isBlockedId(notice.notificationId))
    co_return false;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!owner->isCurrent()) co_return false;
  const std::set<int> known = co_await inventory();
  // Stored ids are merged in before the list is written back; otherwise saving would lose the ids
  // of earlier runs.
  issued_.insert(known.begin(), known.end());
  if (!owner->isCurrent()) co_return false;
  issued_.insert(notice.notificationId);
  QStringList list;
  for (int id : issued_) list << QString::number(id);
  const bool saved = co_await prefs->setStringList(kInventoryKey, list);
  // The inventory is saved before the tap ledger. If the second write fails, the id is already
  // listed for cleanup.
  if (!saved) throw NotifierStateError("Block notification inventory was not saved");
  if (!owner->isCurrent()) co_return false;
  const std::string key = owner->accountScope.key(kTapsBase);
  Json taps = Json::object();
  // An unreadable ledger holds no taps: failing here would refuse every
  // later notice of the account.
  if (const auto storedText = prefs->getString(key)) {
    try {
      const Json doc = ::orvix::json::DecodeOrThrow<Json>(storedText->toStdString());
      // Only taps of the same owner epoch are carried over. The first notice of a new start
      // therefore begins with an empty tap list.
      if (doc.is_object() && textIs(doc, "owner_epoch", owner->ownerEpoch) &&
          doc.contains("taps") && doc["taps"].is_object())
        taps = doc["taps"];
    } catch (const std::exception&) {
    }
  }
  // Stored under the notification id, so reusing an id replaces the notice recorded there before.
  taps[std::to_string(notice.notificationId)] = notice.noticeId.toStdString();
  Json ledger = Json::object();
  ledger["owner_epoch"] = owner->ownerEpoch.toStdString();
  ledger["taps"] = taps;
  const bool written = co_await prefs->setString(key, QString::fromStdString(ledger.dump()));
  if (!written) throw NotifierStateError("Block notification tap ledger was not saved");
  // The writes may outlast the owner, so the result says whether the owner still holds now, not
  // merely that the data was stored.
  co_return owner->isCurrent();
}

async::Task<bool> BlockedOsLedger::ownsTap(BlockedOsOwnerPtr owner, std::optional<int> id,
                                           QString noticeId) {
  // A tap without an id is allowed through and searched for below; an id outside the blocked range
  // belongs to another kind of notification.
  if (!owner || !owner->isCurrent() || (id && !LocalNotifier::isBlockedId(id))) co_return false;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!owner->isCurrent()) co_return false;
  const auto storedText = prefs->getString(owner->accountScope.key(kTapsBase));
  if (!storedText) co_return false;
  // Unlike remember, which starts over with an empty ledger, text that can't be decoded throws to
  // the caller here.
  const Json doc = ::orvix::json::DecodeOrThrow<Json>(storedText->toStdString());
  if (!owner->isCurrent() || !doc.is_object() || !textIs(doc, "owner_epoch", owner->ownerEpoch) ||
      !doc.contains("taps") || !doc["taps"].is_object())
    co_return false;
  const Json& taps = doc["taps"];
  const std::string wanted = noticeId.toStdString();
  // Without an id, any entry holding this notice id will do.
  if (!id) {
    for (const auto& [key, value] : taps.items())
      if (value.is_string() && value.get<std::string>() == wanted) co_return true;
    co_return false;
  }
  const auto it = taps.find(std::to_string(*id));
  // With an id, the entry under it must hold exactly this notice, so a tap on an older notice
  // whose id has since been reused is refused.
  co_return it != taps.end() && it->is_string() && it->get<std::string>() == wanted;
}

// ---- custody --------------------------------------------------------------

ValueNotifier<QString>& BlockedOsNotifications::availability() {
  // One value for the whole process, whichever start is current. It moves between "unavailable",
  // "pending" (prepared, no snapshot accepted yet) and "available".
  static ValueNotifier<QString> value(QStringLiteral("unavailable"));
  return value;
}

QString BlockedOsNotifications::random(int bytes) {
  std::vector<unsigned char> raw(static_cast<size_t>(bytes));
  // A failed draw throws instead of returning weak or empty bytes; prepare turns that into a null
  // start. The result has two hex digits for each byte.
  if (RAND_bytes(raw.data(), bytes) != 1) throw std::runtime_error("secure random unavailable");
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw.data()), bytes).toHex());
}

// Drawn once and kept until the process ends. The receipt stores it, which lets restore tell a
// receipt of this process from one left by an earlier run.
const QString& BlockedOsNotifications::processScope() {
  static const QString scope = random(32);
  return scope;
}

void BlockedOsNotifications::resetForTesting() {
  // Sets the flag directly rather than calling retire, so no notification is withdrawn and the
  // core is not told. installed_ stays set, so the listeners are not added twice.
  if (current_) current_->owner->retired = true;
  current_.reset();
  restoreInFlight_.reset();
  availability().setValue(QStringLiteral("unavailable"));
  BlockedOsLedger::resetForTesting();
}

void BlockedOsNotifications::install() {
  // Several entry points call this first, so only the first call may add the listeners.
  if (installed_) return;
  installed_ = true;
  MyAPI::accountRevision().addListener([](const int&) {
    // A local copy, because retire clears current_ while it works.
    const BlockedOsStartPtr start = current_;
    if (start && !start->owner->isCurrent()) retire(start);
  });
  AppLocale::addListener([] {
    const BlockedOsStartPtr start = current_;
    // A start that has not been dispatched has nothing configured in the core yet and takes the
    // new language when its configuration is built.
    if (!start || !start->dispatched || !start->owner->isCurrent()) return;
    // The core shows the texts of the language it was last configured with.
    async::detach([](BlockedOsStartPtr start) -> async::Task<> {
      try {
        co_await updatePreference(start);
      } catch (...) {
      }
    }(start));
  });
}

bool BlockedOsNotifications::companyPayload(const QByteArray& payload) {
  try {
    const Json doc = ::orvix::json::DecodeBytesOrThrow<Json>(payload);
    const auto id = doc.is_object() ? textOf(doc, "device_id") : std::nullopt;
    // A company payload is recognised by its device_id: the fixed eight characters of the pattern
    // followed by 24 hex digits. A payload that can't be decoded, or has no such id, counts as not
    // from a company.
    return id && matches(*id, "^c0b0c0b0[0-9a-fA-F]{24}$");
  } catch (const std::exception&) {
    return false;
  }
}

BlockedOsStartPtr BlockedOsNotifications::prepare(const services::ScopePtr& scope,
                                                  std::function<bool()> stillWanted,
                                                  const QString& envelope,
                                                  const QString& serviceId) {
  try {
    install();
    const std::optional<QString> binding = MyAPI::captureBlockedNoticeAuthBinding(scope);
    const ReminderAccountScope reminder = ReminderAccount::capture();
    const bool accountCurrent = scope && scope->isCurrent();
    const bool mayStore = reminder.mayStore();
    // Binding and reminder scope are captured separately, so their owners are compared to make
    // sure both belong to the account of this start. An empty stillWanted counts as no longer
    // wanted.
    if (!binding || !accountCurrent || !(stillWanted && stillWanted()) || !mayStore ||
        reminder.owner != scope->owner) {
      qDebug().noquote() << QStringLiteral(
                                "BlockedOs: no notice custody for this start (auth=%1 "
                                "account=%2 store=%3)")
                                .arg(binding ? "true" : "false", accountCurrent ? "true" : "false",
                                     mayStore ? "true" : "false");
      return nullptr;
    }
    const Json doc = ::orvix::json::DecodeOrThrow<Json>(envelope.toStdString());
    const auto payloadText = doc.is_object() ? textOf(doc, "payload") : std::nullopt;
    if (!payloadText) return nullptr;
    const QByteArray encoded = payloadText->toLatin1();
    const auto decoded =
        QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Requires the exact standard spelling of the payload, so one digest stands for one text. "TQ"
    // is refused because its byte "M" encodes as "TQ==". The last comparison catches characters
    // that were lost in the conversion to Latin-1.
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.toBase64() != encoded ||
        QString::fromLatin1(encoded) != *payloadText)
      return nullptr;
    const QByteArray bytes = decoded.decoded;

    auto owner = std::make_shared<BlockedOsOwner>();
    owner->accountScope = reminder;
    // Fresh for each start, so an answer or a tap meant for an earlier start doesn't match this
    // one, even with the same payload.
    owner->ownerEpoch = random(32);
    owner->commandNonce = random(16);
    // Taken over the decoded bytes, not the Base64 text. The core's snapshot must report the same
    // digest.
    owner->payloadDigest = sha256Hex(bytes);
    owner->serviceId = serviceId;
    const services::ScopePtr captured = scope;
    // Holds the scope and the caller's predicate and asks both afresh on each call, so the owner
    // lapses by itself when either turns false.
    owner->currentCheck = [captured, stillWanted] {
      return captured->isCurrent() && stillWanted && stillWanted();
    };
    // Checked before the old start is retired, so a service id of the wrong form leaves the
    // current start untouched.
    if (!owner->valid()) return nullptr;
    // Must come before the next line: retire sets the availability to "unavailable", which would
    // overwrite "pending".
    if (current_) retire(current_);
    availability().setValue(QStringLiteral("pending"));
    auto start = std::make_shared<BlockedOsStart>(clock);
    start->owner = owner;
    start->authBinding = *binding;
    start->analyticsOwner = MyAPI::trialAnalyticsOwner();
    start->company = companyPayload(bytes);
    current_ = start;
    return start;
  } catch (...) {
    return nullptr;
  }
}

// All requests to the core go through this one channel method; the kOrvixRequest entry in the body
// says which operation is meant. The map is taken by value so that it lives in the coroutine's
// frame during the wait.
async::Task<EncodableValue> BlockedOsNotifications::request(EncodableMap body) {
  const channels::MethodChannel channel(AppHost::instance().messenger(),
                                        orvix::OrvixVPNProtocol::kCoreChannel);
  co_return co_await async::invokeMethod(channel, core_calls::kBlockNotice,
                                         EncodableValue(std::move(body)));
}

// Accepts JSON text as well as a channel map, and therefore also serves for text read from the
// preferences. Text above 131072 bytes is refused before parsing, and anything that isn't an
// object gives nullopt.
std::optional<Json> BlockedOsNotifications::decode(const EncodableValue& value) {
  Json doc;
  if (const auto* t = value.getIf<std::string>()) {
    if (t->size() > 131072) return std::nullopt;
    try {
      doc = ::orvix::json::DecodeOrThrow<Json>(*t);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    doc = toJson(value);
  }
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// Decides whether a snapshot belongs to this start. With `initial` the start has no recorded
// profile scope or starting history yet, so those are only checked for form and the caller adopts
// them; afterwards they must stay the same. The history and native generations and the applied
// digest may change between snapshots, so only their form is checked.
bool BlockedOsNotifications::sameSnapshot(const BlockedOsStartPtr& start, const Json& r,
                                          bool initial) {
  const BlockedOsOwner& o = *start->owner;
  // The start has to be current and dispatched already, so callers must set both before they ask.
  if (!o.isCurrent() || start != current_ || !start->dispatched) return false;
  // Compared with JSON true, so 1 or "true" don't pass. A missing schema_version is nullopt, which
  // differs from 1 and is refused too.
  if (integerOf(r, "schema_version") != 1 || !r.contains("supported") || r["supported"] != true)
    return false;
  if (!textIs(r, "owner_epoch", o.ownerEpoch) || !textIs(r, "command_nonce", o.commandNonce) ||
      !textIs(r, "payload_sha256", o.payloadDigest))
    return false;
  const auto scope = textOf(r, "profile_scope");
  const auto applied = textOf(r, "applied_payload_sha256");
  if (!scope || !matches(*scope, kHex64) || !applied || !matches(*applied, kHex64)) return false;
  if (!textIs(r, "auth_binding", start->authBinding) || !textIs(r, "service_id", o.serviceId))
    return false;
  // The profile the owner started with must still be the one the snapshot describes.
  if (textOf(r, "owner_start_profile_scope") != scope) return false;
  const auto ownerStart = textOf(r, "owner_start_history_generation");
  if (!ownerStart || !matches(*ownerStart, kHex32)) return false;
  // A different starting history means the core is reporting on another start, even if the other
  // ids agree.
  if (!initial && ownerStart != start->ownerStartHistoryGeneration) return false;
  const auto generation = textOf(r, "history_generation");
  if (!generation || !matches(*generation, kHex32) || textOf(r, "generation") != generation)
    return false;
  const auto native = integerOf(r, "native_generation");
  if (!native || *native <= 0) return false;
  if (!initial && scope != start->profileScope) return false;
  const auto events = r.find("events");
  // More than 100 events rejects the whole snapshot instead of cutting it short.
  return events != r.end() && events->is_array() && events->size() <= 100;
}

// Reports one state of the notice flow to analytics without disturbing the caller: the outer catch
// covers building the event, and the sending runs detached.
void BlockedOsNotifications::fact(const BlockedOsStartPtr& start, const std::string& state,
                                  bool error) {
  try {
    const std::string name = error ? "app_error" : "ui_action";
    nlohmann::ordered_json props = {{"action", "blocked_os_notification"},
                                    {"state", state},
                                    {"source", "blocked_rule"},
                                    {"service_id", start->owner->serviceId.toStdString()}};
    if (error) props["reason"] = state;
    props = services::AppErrorMetadata::forEvent(name, props);
    // These three states follow a user's tap and are written durably. Without an analytics owner
    // they take the ordinary path below.
    const bool durable = state == "explanation_requested" || state == "explanation_opened" ||
                         state == "explanation_open_failed";
    if (start->analyticsOwner && durable) {
      // The values are passed as parameters, not captured: parameters are copied into the
      // coroutine's frame, while captures live in the temporary lambda, which is gone after the
      // first suspension. The other detached lambdas here follow the same rule.
      async::detach([](QString id, QString owner, QString state) -> async::Task<> {
        try {
          co_await TrialOfferAnalytics::appendNativeNoticeFactDurably(
              id, owner, state, QDateTime::currentMSecsSinceEpoch());
        } catch (...) {
        }
      }(newUuid(), *start->analyticsOwner, QString::fromStdString(state)));
      return;
    }
    async::detach(
        TrialOfferAnalytics::recordEventForOwner(start->analyticsOwner, name, std::move(props)));
  } catch (...) {
  }
}

async::Task<> BlockedOsNotifications::didReady(BlockedOsStartPtr start) {
  if (!start || !live(start) || !start->dispatched) co_return;
  try {
    const EncodableValue reply = co_await request(start->selectors());
    const std::optional<Json> snapshot = decode(reply);
    if (!snapshot || !sameSnapshot(start, *snapshot, true)) {
      // Asked again because a newer start may have taken over during the request; the availability
      // would then be the newer start's to set.
      if (live(start)) {
        availability().setValue(QStringLiteral("unavailable"));
        fact(start, "scope_unavailable", true);
      }
      co_return;
    }
    const Json& r = *snapshot;
    // From here on the start has a profile scope, which fetch and isCurrentReceipt take as the
    // sign that the core has confirmed it.
    start->profileScope = textOf(r, "profile_scope");
    start->historyGeneration = textOf(r, "history_generation");
    // sameSnapshot has already required this integer to be present and positive, so the optional
    // holds a value.
    start->nativeGeneration = *integerOf(r, "native_generation");
    start->appliedPayloadDigest = textOf(r, "applied_payload_sha256");
    start->ownerStartHistoryGeneration = textOf(r, "owner_start_history_generation");
    start->nativeProducer =
        r.contains("native_notice_producer") && r["native_notice_producer"] == true;
    availability().setValue(QStringLiteral("available"));

    const ReminderAccountScope scope = start->owner->accountScope;
    // Kept in a named variable so that the function and its captures stay alive in this frame for
    // the whole of the wait below.
    const std::function<async::Task<bool>(SharedPreferences&)> write =
        [start](SharedPreferences& prefs) -> async::Task<bool> {
      // The write may run after the start has been replaced. Returning true here means there was
      // nothing to save, not that a save failed.
      if (!live(start)) co_return true;
      Json receipt = Json::object();
      const BlockedOsOwner& o = *start->owner;
      receipt["owner_epoch"] = o.ownerEpoch.toStdString();
      receipt["command_nonce"] = o.commandNonce.toStdString();
      receipt["auth_binding"] = start->authBinding.toStdString();
      receipt["payload_sha256"] = o.payloadDigest.toStdString();
      receipt["service_id"] = o.serviceId.toStdString();
      receipt["profile_scope"] = stored(start->profileScope).toStdString();
      receipt["history_generation"] = stored(start->historyGeneration).toStdString();
      receipt["native_generation"] = start->nativeGeneration;
      receipt["owner_start_history_generation"] =
          stored(start->ownerStartHistoryGeneration).toStdString();
      // Process scope and account revision let restore accept the receipt later within the same
      // run; after a restart it goes by the restored session instead.
      receipt["process_scope"] = processScope().toStdString();
      receipt["account_revision"] = o.accountScope.accountRevision;
      const bool saved = co_await prefs.setString(o.accountScope.key(kReceiptBase),
                                                  QString::fromStdString(receipt.dump()));
      if (!saved) throw NotifierStateError("Block notification receipt not saved");
      co_return true;
    };
    // The receipt is saved before polling begins, so a notice raised by poll can be traced back to
    // its start after a restart.
    co_await ReminderOwnedPreferences::run<bool>(scope, write);
    if (!live(start)) co_return;
    co_await updatePreference(start);
    // Polling is only for cores that don't raise notices themselves; with both at work, one block
    // could be announced twice.
    if (!start->nativeProducer && start->owner->isCurrent() && !start->pollTimer) {
      // The timer's callback holds a weak pointer. A shared one would make the start keep itself
      // alive through its own timer.
      std::weak_ptr<BlockedOsStart> weak = start;
      start->pollTimer = new QTimer;
      QObject::connect(start->pollTimer, &QTimer::timeout, [weak] {
        if (auto s = weak.lock()) async::detach(poll(s));
      });
      start->pollTimer->start(kPollMs);
    }
  } catch (...) {
    if (live(start)) fact(start, "configuration_failed", true);
  }
}

// Works out whether notices are on from two sources, the user's switch and the system permission,
// and sends the result to the core with the current texts. Called after a start is confirmed, on a
// language change and when the switch is used.
async::Task<> BlockedOsNotifications::updatePreference(BlockedOsStartPtr start) {
  const std::optional<ReminderAccountScope> scope = start->owner->accountScope;
  const bool on = co_await notificationsOn(scope);
  const NotificationPermission permission = co_await LocalNotifier::instance().checkPermission();
  if (!live(start)) co_return;
  start->permission = permission == NotificationPermission::granted  ? QStringLiteral("authorized")
                      : permission == NotificationPermission::denied ? QStringLiteral("denied")
                                                                     : QStringLiteral("unknown");
  // Both conditions must hold: a switch that is on without a granted permission, or with an
  // unknown one, still means disabled.
  start->enabled = on && permission == NotificationPermission::granted;
  // The switch decides the reported state first: off gives "disabled" whatever the permission, on
  // gives for example "permission_authorized".
  fact(start, on ? "permission_" + start->permission.toStdString() : std::string("disabled"));
  EncodableMap body = start->selectors();
  body[EncodableValue(core_calls::arg::kOrvixRequest)] =
      EncodableValue(core_calls::request::kBlockNoticeConfigure);
  body[EncodableValue(core_calls::arg::kConfiguration)] = EncodableValue(start->configuration());
  const EncodableValue reply = co_await request(std::move(body));
  const std::optional<Json> answer = decode(reply);
  if (!live(start)) co_return;
  // Only an explicit JSON true counts as accepted.
  if (answer && answer->contains("accepted") && (*answer)["accepted"] == true) co_return;
  // A core that did not take the configuration also stops the app's own notices, since poll
  // returns early while `enabled` is false.
  start->enabled = false;
  fact(start, "configuration_unavailable", true);
}

// The account's own switch wins, then the older key that is not tied to an account, and without
// either the answer is on. A scope that may not store, or preferences that can't be opened, give
// off.
async::Task<bool> BlockedOsNotifications::notificationsOn(
    std::optional<ReminderAccountScope> given) {
  const ReminderAccountScope scope = given.value_or(ReminderAccount::capture());
  if (!scope.mayStore()) co_return false;
  SharedPreferences* prefs = nullptr;
  try {
    prefs = co_await SharedPreferences::getInstance();
  } catch (...) {
    co_return false;
  }
  // Checked again after the wait, since the account may have changed while the preferences were
  // being opened.
  if (!scope.mayStore()) co_return false;
  if (const auto on = prefs->getBool(scope.key(kSwitchBase))) co_return *on;
  if (const auto legacy = prefs->getBool(kLegacySwitchKey)) co_return *legacy;
  co_return true;
}

// Ends a start for good: stops its timer, withdraws its notifications and, if the core knew of it,
// tells the core. It may be called more than once; the `retired` flag turns later calls into
// no-ops.
void BlockedOsNotifications::retire(const BlockedOsStartPtr& startRef) {
  // Copied because the argument may be a reference to current_ itself, as in prepare, and the
  // reset below would then empty it in mid-function.
  const BlockedOsStartPtr start = startRef;
  if (!start || start->owner->retired) return;
  // Set before anything else, so that listeners and coroutines triggered by the following steps
  // already see the owner as no longer current.
  start->owner->retired = true;
  if (start->pollTimer) start->pollTimer->stop();
  // A start that has been replaced must not clear its successor or its availability.
  if (start == current_) {
    current_.reset();
    availability().setValue(QStringLiteral("unavailable"));
  }
  async::detach([](BlockedOsStartPtr start) -> async::Task<> {
    try {
      co_await LocalNotifier::instance().withdrawBlockedOwner(start->owner);
    } catch (...) {
      fact(start, "cleanup_failed", true);
    }
  }(start));
  // A start that was never dispatched is unknown to the core, so there is nothing to retire there.
  if (start->dispatched) {
    EncodableMap body = start->selectors();
    body[EncodableValue(core_calls::arg::kOrvixRequest)] =
        EncodableValue(core_calls::request::kBlockNoticeRetire);
    async::detach([](EncodableMap body) -> async::Task<> {
      try {
        co_await request(std::move(body));
      } catch (...) {
      }
    }(std::move(body)));
  }
}

// ---- history and restore ----------------------------------------------------

std::optional<QString> BlockedOsNotifications::safeDisplay(const QString& t) {
  if (t.isEmpty() || t.size() > 253) return std::nullopt;
  // Only ASCII letters, digits and a few signs pass. A rule such as "*.example.com" is refused for
  // its star, and fetch then leaves out the whole event.
  if (!matches(t, "^[a-zA-Z0-9.:_/-]+$")) return std::nullopt;
  if (t.contains("://") || t.contains('@') || t.contains("..") || t.startsWith('/'))
    return std::nullopt;
  if (t.contains('/') && !matches(t, "^[0-9a-fA-F.:]+/[0-9]{1,3}$")) return std::nullopt;
  return t;
}

bool BlockedOsNotifications::isCurrentReceipt(const BlockedOsStartPtr& start) {
  // The profile scope is set only after a snapshot was accepted, so this tells a confirmed start
  // from one that has merely been dispatched.
  return start && start->owner->isCurrent() && start->profileScope && start == current_;
}

// Reads the block history from the core for the current start, restoring that start first if there
// is none. Failures to confirm the start return an empty list, the same as an empty history, so
// callers who need the difference look at availability().
async::Task<std::vector<models::BlockedSite>> BlockedOsNotifications::fetch() {
  install();
  if (!current_) co_await restoreForTap();
  const BlockedOsStartPtr start = current_;
  if (!start || !start->owner->isCurrent() || !start->profileScope)
    co_return std::vector<models::BlockedSite>{};
  const EncodableValue reply = co_await request(start->selectors());
  const std::optional<Json> snapshot = decode(reply);
  if (!snapshot || !sameSnapshot(start, *snapshot)) {
    if (live(start)) availability().setValue(QStringLiteral("unavailable"));
    co_return std::vector<models::BlockedSite>{};
  }
  const Json r = *snapshot;
  availability().setValue(QStringLiteral("available"));
  const auto generation = textOf(r, "history_generation");
  // Sequence numbers count within one history generation. With a new one the gate's lastSeen_
  // means nothing, and keeping it could hide new blocks or announce old ones.
  if (generation != start->historyGeneration) start->ruleGate.reset();
  start->historyGeneration = generation;
  start->nativeGeneration = *integerOf(r, "native_generation");
  start->appliedPayloadDigest = textOf(r, "applied_payload_sha256");
  // Named before the wait: g++ 12 evaluates both arms of a conditional
  // inside a co_await expression.
  Json outcomes;
  if (const auto it = r.find("native_notice_outcomes"); it != r.end()) outcomes = *it;
  // Trouble with the outcomes is reported but doesn't cost the caller the list of sites.
  try {
    co_await drainNativeOutcomes(start, outcomes);
  } catch (...) {
    if (live(start)) fact(start, "outcome_storage_failed", true);
  }
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  if (!live(start)) co_return std::vector<models::BlockedSite>{};
  // The mark left by clear() hides events up to its sequence, but only for the same profile scope
  // and history generation; otherwise it stays 0. With a mark of 40, event 38 is dropped and 41 is
  // returned.
  qint64 watermark = 0;
  if (const auto hidden = prefs->getString(start->owner->accountScope.key(kHiddenBase))) {
    if (const auto mark = decode(EncodableValue(hidden->toStdString()))) {
      const auto seq = integerOf(*mark, "seq");
      if (textOf(*mark, "profile_scope") == start->profileScope &&
          textOf(*mark, "history_generation") == start->historyGeneration && seq)
        watermark = *seq;
    }
  }
  std::vector<models::BlockedSite> out;
  for (const Json& entry : r["events"]) {
    if (!entry.is_object()) continue;
    const auto rule = textOf(entry, "rule");
    const auto host = textOf(entry, "host");
    // Both texts must be fit for display, or the event is skipped; the others in the snapshot are
    // still returned.
    if (!rule || !safeDisplay(*rule) || !host || !safeDisplay(*host)) continue;
    auto site = models::BlockedSite::fromJson(entry);
    if (site && site->seq > watermark) out.push_back(std::move(*site));
  }
  co_return out;
}

async::Task<> BlockedOsNotifications::drainNativeOutcomes(BlockedOsStartPtr start, Json outcomes) {
  // Without an analytics owner there is nobody to record for. Nothing is read or written, so the
  // stored cursor stays where it was.
  if (!outcomes.is_array() || outcomes.size() > 100 || !start->analyticsOwner) co_return;
  const ReminderAccountScope scope = start->owner->accountScope;
  const std::function<async::Task<bool>(SharedPreferences&)> walk =
      [start, outcomes](SharedPreferences& prefs) -> async::Task<bool> {
    if (!live(start)) co_return true;
    const BlockedOsOwner& o = *start->owner;
    const std::string key = o.accountScope.key(kOutcomesBase);
    qint64 recorded = 0;
    if (const auto cursorText = prefs.getString(key)) {
      if (const auto cursor = decode(EncodableValue(cursorText->toStdString()))) {
        const auto seq = integerOf(*cursor, "seq");
        // The cursor counts only for the epoch it was written under; a new start begins again at
        // 0.
        if (textIs(*cursor, "owner_epoch", o.ownerEpoch) && seq) recorded = *seq;
      }
    }
    static const std::set<std::string> stages{"permission_denied", "permission_unknown",
                                              "os_submitted", "os_submission_failed"};
    qint64 last = 0;
    for (const Json& entry : outcomes) {
      if (!entry.is_object()) break;
      const auto seq = integerOf(entry, "seq");
      const auto ts = integerOf(entry, "ts");
      const auto stage = entry.find("stage");
      // The sequence must rise strictly from at least 1. The first bad entry ends the walk instead
      // of being skipped, so the cursor can't move past an entry that was not recorded.
      if (!seq || !ts || *seq <= last || *ts < 1 || stage == entry.end() || !stage->is_string() ||
          !stages.contains(stage->get<std::string>()))
        break;
      last = *seq;
      // Already recorded in an earlier call. With a cursor of 4 and entries 3, 5 and 6, entry 3 is
      // passed over, 5 and 6 are appended, and the cursor ends at 6.
      if (last <= recorded) continue;
      if (!live(start)) break;
      // The event id is derived from owner, epoch and sequence, not drawn at random, so recording
      // the same outcome twice gives the same id. The zero bytes keep neighbouring fields from
      // running into each other.
      const std::string seed = std::string("tolvan.blocked.native.v1") + '\0' +
                               start->analyticsOwner->toStdString() + '\0' +
                               o.ownerEpoch.toStdString() + '\0' + std::to_string(last);
      const QString h = sha256Hex(QByteArray::fromStdString(seed)).left(32);
      // Shapes 32 hex digits as a UUID, 8-4-4-4-12. Digits 12 and 16 of the hash are left out and
      // replaced by the fixed version digit 4 and variant digit 8.
      const QString eventId = h.mid(0, 8) + '-' + h.mid(8, 4) + "-4" + h.mid(13, 3) + "-8" +
                              h.mid(17, 3) + '-' + h.mid(20, 12);
      // Named, never a temporary in a co_await operand: g++ 12 destroys those twice.
      const QString owner = *start->analyticsOwner;
      const QString state = QString::fromStdString(stage->get<std::string>());
      const std::int64_t at = *ts;
      co_await TrialOfferAnalytics::appendNativeNoticeFactDurably(eventId, owner, state, at);
      if (!live(start)) break;
      Json cursor = Json::object();
      cursor["owner_epoch"] = o.ownerEpoch.toStdString();
      cursor["seq"] = last;
      // The cursor is saved after the event, once for each entry. If the save fails, the event is
      // repeated under the same id rather than lost.
      const bool saved = co_await prefs.setString(key, QString::fromStdString(cursor.dump()));
      if (!saved) throw NotifierStateError("Native outcome cursor not saved");
      recorded = last;
    }
    co_return true;
  };
  co_await ReminderOwnedPreferences::run<bool>(scope, walk);
}

async::Task<> BlockedOsNotifications::restoreForTap() {
  install();
  // A restore in flight has made its start current before the core
  // confirmed it: wait for the confirmation.
  if (current_ && !restoreInFlight_) co_return;
  // Held here, not read back from restoreInFlight_: a restore that ends at
  // once (no receipt stored) has cleared it again before the wait below.
  SharedTask<bool> flight;
  if (restoreInFlight_) {
    // Callers that arrive while a restore is running share it instead of starting a second one.
    flight = *restoreInFlight_;
  } else {
    const services::ScopePtr scope = MyAPI::captureAccountRequestScope();
    const ReminderAccountScope reminder = ReminderAccount::capture();
    flight = SharedTask<bool>(restore(scope, reminder));
    restoreInFlight_ = flight;
    async::detach([](SharedTask<bool> task) -> async::Task<> {
      try {
        co_await task.get();
      } catch (...) {
      }
      // Cleared only if it is still this task; by now another restore may have taken the place.
      if (restoreInFlight_ && *restoreInFlight_ == task) restoreInFlight_.reset();
    }(flight));
  }
  try {
    // The outcome isn't returned. Callers look at current_ afterwards, which stays empty if the
    // restore failed.
    co_await flight.get();
  } catch (...) {
  }
}

// Rebuilds a start from the stored receipt and has the core confirm it. The receipt alone is not
// enough: until the snapshot agrees, the start has no profile scope.
async::Task<bool> BlockedOsNotifications::restore(services::ScopePtr scope,
                                                  ReminderAccountScope reminder) {
  const std::optional<QString> binding = MyAPI::captureBlockedNoticeAuthBinding(scope);
  if (!binding || !reminder.mayStore()) co_return false;
  SharedPreferences* prefs = co_await SharedPreferences::getInstance();
  // A start prepared during the wait takes precedence over the stored one.
  if (!scope->isCurrent() || !reminder.mayStore() || current_) co_return false;
  const auto receiptText = prefs->getString(reminder.key(kReceiptBase));
  if (!receiptText) co_return false;
  const std::optional<Json> receipt = decode(EncodableValue(receiptText->toStdString()));
  if (!receipt) co_return false;
  const auto storedBinding = textOf(*receipt, "auth_binding");
  if (!storedBinding || !matches(*storedBinding, kHex64)) co_return false;
  // The receipt is accepted in two cases: the account session is the one restored at launch, or
  // the receipt was written by this very process under the same account revision. Otherwise it
  // belongs to a different session and is ignored.
  const bool restoredSession = MyAPI::restoredSessionRevision &&
                               scope->expectedAccountRevision == *MyAPI::restoredSessionRevision;
  const bool thisProcess =
      textIs(*receipt, "process_scope", processScope()) &&
      integerOf(*receipt, "account_revision") == scope->expectedAccountRevision;
  if (!restoredSession && !thisProcess) co_return false;
  const auto epoch = textOf(*receipt, "owner_epoch");
  const auto nonce = textOf(*receipt, "command_nonce");
  const auto digest = textOf(*receipt, "payload_sha256");
  const auto serviceId = textOf(*receipt, "service_id");
  if (!epoch || !nonce || !digest || !serviceId) co_return false;
  auto owner = std::make_shared<BlockedOsOwner>();
  owner->accountScope = reminder;
  owner->ownerEpoch = *epoch;
  owner->commandNonce = *nonce;
  owner->payloadDigest = *digest;
  owner->serviceId = *serviceId;
  // The predicate given to prepare can't be stored, so a restored owner depends on the account
  // scope alone.
  owner->currentCheck = [scope] { return scope->isCurrent(); };
  if (!owner->valid()) co_return false;
  auto start = std::make_shared<BlockedOsStart>(clock);
  start->owner = owner;
  // The binding comes from the receipt, because the core must echo the one it was started with.
  // The binding captured above only shows that the account can supply one now.
  start->authBinding = *storedBinding;
  start->analyticsOwner = MyAPI::trialAnalyticsOwner();
  // The core received this start earlier, and sameSnapshot rejects one that isn't marked as
  // dispatched.
  start->dispatched = true;
  // Set before the request, since sameSnapshot also demands that the start is the current one. The
  // retire call at the end undoes it if the core does not confirm.
  current_ = start;
  try {
    const EncodableValue reply = co_await request(start->selectors());
    const std::optional<Json> snapshot = decode(reply);
    // The start's own fields are still empty, so the first-snapshot check can't compare them.
    // Profile scope and starting history are compared with the receipt here instead.
    if (snapshot && sameSnapshot(start, *snapshot, true) &&
        textOf(*snapshot, "profile_scope") == textOf(*receipt, "profile_scope") &&
        textOf(*snapshot, "owner_start_history_generation") ==
            textOf(*receipt, "owner_start_history_generation")) {
      const Json& r = *snapshot;
      start->profileScope = textOf(r, "profile_scope");
      start->historyGeneration = textOf(r, "history_generation");
      start->nativeGeneration = *integerOf(r, "native_generation");
      start->appliedPayloadDigest = textOf(r, "applied_payload_sha256");
      start->ownerStartHistoryGeneration = textOf(r, "owner_start_history_generation");
      start->nativeProducer =
          r.contains("native_notice_producer") && r["native_notice_producer"] == true;
      co_return true;
    }
  } catch (...) {
  }
  retire(start);
  co_return false;
}

// ---- switch and clear -----------------------------------------------------

async::Task<> BlockedOsNotifications::setNotifications(bool on) {
  install();
  const ReminderAccountScope scope = ReminderAccount::capture();
  BlockedOsStartPtr noted = current_;
  // The current start may belong to another account, whose notices this switch must not touch.
  if (noted && noted->owner->accountScope.owner != scope.owner) noted.reset();
  if (!on && noted) {
    // Stops poll at once and is also what configuration() sends below.
    noted->enabled = false;
    EncodableMap body = noted->selectors();
    body[EncodableValue(core_calls::arg::kOrvixRequest)] =
        EncodableValue(core_calls::request::kBlockNoticeConfigure);
    body[EncodableValue(core_calls::arg::kConfiguration)] = EncodableValue(noted->configuration());
    // Detached, so a slow or failing core doesn't hold up saving the preference.
    async::detach([](EncodableMap body) -> async::Task<> {
      try {
        co_await request(std::move(body));
      } catch (...) {
      }
    }(std::move(body)));
  }
  const std::function<async::Task<bool>(SharedPreferences&)> write =
      [scope, on](SharedPreferences& prefs) -> async::Task<bool> {
    const bool saved = co_await prefs.setBool(scope.key(kSwitchBase), on);
    if (!saved) throw NotifierStateError("Block preference not saved");
    co_return true;
  };
  co_await ReminderOwnedPreferences::run<bool>(scope, write);
  // The system is asked for permission only when the user turns the switch on, and only if it
  // isn't granted already.
  if (on && scope.mayStore() && live(noted)) {
    const NotificationPermission permission = co_await LocalNotifier::instance().checkPermission();
    if (!scope.mayStore() || !live(noted)) co_return;
    if (permission != NotificationPermission::granted) {
      co_await LocalNotifier::instance().requestPermission();
      if (!scope.mayStore() || !live(noted)) co_return;
    }
  }
  // Must follow the write, because updatePreference reads the switch back from the preferences.
  if (live(noted)) co_await updatePreference(noted);
}

// Hides the history rather than deleting it: it stores the highest sequence seen, and fetch leaves
// out everything up to it. Later blocks still appear.
async::Task<> BlockedOsNotifications::clear() {
  const BlockedOsStartPtr start = current_;
  if (!live(start)) co_return;
  const std::vector<models::BlockedSite> sites = co_await fetch();
  // fetch returns an empty list on failure too, so the availability has to confirm that the list
  // is real before a mark is set.
  if (!live(start) || availability().value() != QStringLiteral("available")) co_return;
  const std::optional<QString> scopeNoted = start->profileScope;
  const std::optional<QString> generationNoted = start->historyGeneration;
  std::int64_t highest = 0;
  for (const auto& s : sites) highest = std::max(highest, s.seq);
  const std::function<async::Task<bool>(SharedPreferences&)> write =
      [start, scopeNoted, generationNoted, highest](SharedPreferences& prefs) -> async::Task<bool> {
    // The mark is only meaningful for the profile and history it was read from. If either changed
    // before the write ran, nothing is saved.
    if (!live(start) || start->profileScope != scopeNoted ||
        start->historyGeneration != generationNoted)
      co_return true;
    const std::string key = start->owner->accountScope.key(kHiddenBase);
    qint64 seq = highest;
    if (const auto hidden = prefs.getString(key)) {
      if (const auto mark = decode(EncodableValue(hidden->toStdString()))) {
        const auto storedSeq = integerOf(*mark, "seq");
        if (textOf(*mark, "profile_scope") == scopeNoted &&
            textOf(*mark, "history_generation") == generationNoted && storedSeq)
          seq = std::max(seq, *storedSeq);
      }
    }
    Json mark = Json::object();
    mark["profile_scope"] = stored(scopeNoted).toStdString();
    mark["history_generation"] = stored(generationNoted).toStdString();
    mark["seq"] = seq;
    const bool saved = co_await prefs.setString(key, QString::fromStdString(mark.dump()));
    if (!saved) throw NotifierStateError("Block history watermark not saved");
    co_return true;
  };
  co_await ReminderOwnedPreferences::run<bool>(start->owner->accountScope, write);
}

// ---- polling and taps -----------------------------------------------------

async::Task<> BlockedOsNotifications::poll(BlockedOsStartPtr start) {
  // The timer fires again even if the previous round is still waiting, so `polling` lets only one
  // round run for each start.
  if (!start || start->polling || !start->enabled || !live(start)) co_return;
  start->polling = true;
  try {
    const std::vector<models::BlockedSite> sites = co_await fetch();
    if (live(start)) {
      const std::optional<models::BlockedSite> site = start->ruleGate.next(sites);
      const auto host = site ? safeDisplay(QString::fromStdString(site->host)) : std::nullopt;
      const auto rule = site ? safeDisplay(QString::fromStdString(site->rule)) : std::nullopt;
      if (site && host && rule) {
        const bool company = site->source == "company";
        // Stays set for the start from then on, and handleTap uses it to choose the page to open.
        if (company) start->company = true;
        const BlockedOsText texts = BlockedOsText::forSource(AppLocale::code(), company);
        BlockedOsNotice notice;
        notice.owner = start->owner;
        notice.notificationId = BlockedOsNotice::idForSequence(site->seq);
        notice.noticeId = newUuid();
        notice.title = texts.title;
        // safeDisplay admits no braces, so the host put in first can't itself contain "{rule}" and
        // be replaced by the second step.
        notice.body = QString(texts.body).replace("{site}", *host).replace("{rule}", *rule);
        notice.actionTitle = texts.actionTitle;
        const bool shown = co_await LocalNotifier::instance().showBlockedOwned(notice);
        fact(start, shown ? "os_submitted" : "suppressed");
      }
    }
  } catch (...) {
    if (live(start)) fact(start, "os_submission_failed", true);
  }
  // Reached after a failure as well, since the catch above swallows it; otherwise one error would
  // end polling for this start.
  start->polling = false;
}

QString BlockedOsNotifications::explanation() {
  QUrl url;
  url.setScheme("https");
  url.setHost(services::ApiDeployment::current().siteHost);
  url.setPath("/blocked");
  return url.toString(QUrl::FullyEncoded);
}

QString BlockedOsNotifications::companyExplanation() {
  // Appending the query as text works because explanation() returns an address without a query of
  // its own.
  return explanation() + QStringLiteral("?source=company");
}

// Opens the explanation page for a tapped notice, but only after the notice has been traced to the
// current start, through the app's own ledger or else through the core. Each mismatch ends the
// call silently.
async::Task<> BlockedOsNotifications::handleTap(std::optional<QString> payload,
                                                std::optional<int> id,
                                                std::optional<QString> actionId) {
  // Continues when the action id is absent, empty, the explain action or a repeat of the payload;
  // other actions are ignored.
  if (actionId && !actionId->isEmpty() && *actionId != QStringLiteral("tolvan_blocked_explain") &&
      *actionId != payload)
    co_return;
  if (!payload) co_return;
  const std::optional<Json> doc = decode(EncodableValue(payload->toStdString()));
  if (!doc || doc->size() != 3 || !textIs(*doc, "kind", "blocked_site_native_v1")) co_return;
  const auto noticeId = textOf(*doc, "notice_id");
  if (!noticeId || !matches(*noticeId, kUuid)) co_return;
  // The tap may have launched the app, in which case there is no start in memory yet and it has to
  // come from the receipt.
  co_await restoreForTap();
  const BlockedOsStartPtr start = current_;
  if (!start || !start->owner->isCurrent() ||
      !textIs(*doc, "owner_epoch", start->owner->ownerEpoch))
    co_return;
  const bool owned = co_await BlockedOsLedger::ownsTap(start->owner, id, *noticeId);
  if (!owned) {
    // Notices the core raised itself are not in the app's ledger, so for such a core it is asked
    // about this notice. Otherwise a notice the ledger doesn't know ends here.
    if (!start->nativeProducer) co_return;
    // Called for its side effect: it refreshes the generations and the applied digest, which are
    // compared with the core's answer below.
    co_await fetch();
    if (!isCurrentReceipt(start) || availability().value() != QStringLiteral("available"))
      co_return;
    EncodableMap body = start->selectors();
    body[EncodableValue(core_calls::arg::kOrvixRequest)] =
        EncodableValue(core_calls::request::kBlockNoticeNotice);
    body[EncodableValue(core_calls::arg::kNoticeId)] = text(*noticeId);
    const EncodableValue reply = co_await request(std::move(body));
    const std::optional<Json> r = decode(reply);
    const BlockedOsOwner& o = *start->owner;
    // Each id must agree, both those fixed at the start and those of the current history. A
    // missing field is nullopt and counts as a mismatch against a value.
    if (!r || !textIs(*r, "owner_epoch", o.ownerEpoch) || !textIs(*r, "notice_id", *noticeId) ||
        !textIs(*r, "command_nonce", o.commandNonce) || integerOf(*r, "schema_version") != 1 ||
        !textIs(*r, "service_id", o.serviceId) || !textIs(*r, "payload_sha256", o.payloadDigest) ||
        !textIs(*r, "auth_binding", start->authBinding) ||
        textOf(*r, "owner_start_profile_scope") != start->profileScope ||
        textOf(*r, "owner_start_history_generation") != start->ownerStartHistoryGeneration ||
        textOf(*r, "current_history_generation") != start->historyGeneration ||
        integerOf(*r, "current_native_generation") != start->nativeGeneration ||
        textOf(*r, "current_applied_payload_sha256") != start->appliedPayloadDigest)
      co_return;
  }
  if (!live(start)) co_return;
  // Recorded before the launch, so the request is known even if opening the page fails.
  fact(start, "explanation_requested");
  const QString address = start->company ? companyExplanation() : explanation();
  bool opened = false;
  try {
    opened = co_await launchUrl(address);
  } catch (...) {
  }
  fact(start, opened ? "explanation_opened" : "explanation_open_failed", !opened);
}

// ---- the split pages' adapter -----------------------------------------------

namespace {

// Passes calls from the split pages on to BlockedOsNotifications and has no state of its own, so
// any number of instances behave alike.
class SplitNotices : public services::BlockedSiteNotices {
 public:
  async::Task<std::vector<models::BlockedSite>> fetch() override {
    co_return co_await BlockedOsNotifications::fetch();
  }
  std::string availability() const override {
    return BlockedOsNotifications::availability().value().toStdString();
  }
  async::Task<void> clear() override { co_await BlockedOsNotifications::clear(); }
  async::Task<void> setNotifications(bool on) override {
    co_await BlockedOsNotifications::setNotifications(on);
  }
  async::Task<bool> notificationsOn() override {
    co_return co_await BlockedOsNotifications::notificationsOn();
  }
  // Hands the start out as an opaque token: the pages can hold and compare it, but not look
  // inside.
  std::shared_ptr<const void> currentStart() const override {
    return BlockedOsNotifications::current();
  }
  bool isCurrentReceipt(const std::shared_ptr<const void>& start) const override {
    const BlockedOsStartPtr current = BlockedOsNotifications::current();
    // The token must be the current start itself, so one kept from before a reconnect no longer
    // counts.
    return current && start == current && BlockedOsNotifications::isCurrentReceipt(current);
  }
  std::string permission() const override {
    const BlockedOsStartPtr current = BlockedOsNotifications::current();
    return current ? current->permission.toStdString() : "unknown";
  }
};

}  // namespace

// Each call returns a new adapter, but the listener sits in the initialiser of a function-local
// static and is therefore added only once.
std::shared_ptr<services::BlockedSiteNotices> BlockedOsNotifications::splitNotices() {
  // The banner withdraws a stale site when the availability moves.
  static const int listening = availability().addListener([](const QString&) {
    auto& changed = services::SplitBlockedSites::availabilityChanged();
    // The value is just a counter; adding one makes it differ each time, so its listeners learn
    // that something moved.
    changed.setValue(changed.value() + 1);
  });
  (void)listening;
  return std::make_shared<SplitNotices>();
}

// Packs the operations into function objects, so that the code starting the VPN can drive a start
// through its stages without naming this class.
OrvixBlockedNotices::Port BlockedOsNotifications::orvixPort() {
  OrvixBlockedNotices::Port port;
  port.prepare = [](const services::ScopePtr& scope, std::function<bool()> stillWanted,
                    const QString& envelope, const QString& serviceId) {
    return prepare(scope, std::move(stillWanted), envelope, serviceId);
  };
  // From here on the start may query the core, and retire will also notify it.
  port.markDispatched = [](const BlockedOsStartPtr& start) { start->dispatched = true; };
  port.configuration = [](const BlockedOsStartPtr& start) { return start->configuration(); };
  port.didReady = [](BlockedOsStartPtr start) { return didReady(std::move(start)); };
  port.retire = [](const BlockedOsStartPtr& start) { retire(start); };
  return port;
}

namespace {
// A program that links the notices has every Orvix start taken into custody,
// also before (or without) the composition root.
[[maybe_unused]] const bool orvixPortInstalled = [] {
  // Runs while static objects are being set up, before main, so it must not rely on services that
  // start later. Building the port only stores lambdas without captures; none of them is called
  // here.
  OrvixBlockedNotices::install(BlockedOsNotifications::orvixPort());
  return true;
}();
}  // namespace

}  // namespace tolvan::app
