// Feeds one answer of the trial API to what the client reads from it. The
// first byte picks the HTTP status, the rest of the first line is a
// Retry-After header, the rest is the body. A success envelope goes through
// every result reader, which may refuse it only with NopayFormatException,
// and whatever a reader keeps must survive the records' JSON form; any other
// answer becomes a NopayError whose wait the call policy can use. The same
// answer is read as a DNS-over-HTTPS TXT answer, its text and the body as
// door names, and the body as a DER certificate whose key a pin hashes.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "app/features/nopay/api/nopay_response.h"
#include "app/features/nopay/doors/nopay_door_trust.h"
#include "app/features/nopay/doors/nopay_txt_answer.h"
#include "app/features/nopay/models/nopay_api_records.h"
#include "app/features/nopay/models/nopay_errors.h"
#include "app/services/nopay_spki.h"

using namespace tolvan::nopay;

namespace {

constexpr int kStatuses[] = {200, 201, 204, 299, 400, 401, 403, 404, 409, 426,
                             429, 500, 502, 503, 504, 199, 300, 302, 600, 0};

void check(bool ok) {
  if (!ok) std::abort();
}

const NopayDoorTrust& trust() {
  static const NopayDoorTrust t(
      NopayDoorNames{"tolvanvpn.net", "tolvanvpn.com", {"gate", "porta"}});
  return t;
}

// A reader may refuse an answer, and only this way.
template <typename Read>
void refusable(Read read) {
  try {
    read();
  } catch (const NopayFormatException& e) {
    check(!e.message().isEmpty());
  }
}

// What is handed on or stored as JSON must read back as it was.
template <typename T>
void roundTrips(const T& value) {
  const Json j = value.toJson();
  (void)j.dump();
  check(T::fromJson(j).toJson() == j);
}

void checkDoor(const Door& d) {
  check(Door::fromJson(d.toJson()) == d);
  (void)d.toString();
  (void)qHash(d);
  (void)trust().isTrusted(d);
}

void checkNode(const std::optional<NopayRouteNode>& node) {
  if (node) roundTrips(*node);
}

void checkStatus(const TrialStatus& t) {
  checkNode(t.entry);
  checkNode(t.exit);
  if (t.carryover) {
    roundTrips(*t.carryover);
    (void)t.carryover->entry();
    (void)t.carryover->exit();
  }
  check(t.withLeaseSynced().leaseSynced);
}

void checkConnect(const NopayConnect& c) {
  check(c.envelope.object.is_object());
  (void)c.envelope.text();
  checkNode(c.route.entry);
  checkNode(c.route.exit);
  if (c.status) checkStatus(*c.status);
}

void checkDeadline(const NopayDeadlineResult& r) {
  check(!r.warnAtS.empty());
  (void)r.deadline();
  checkStatus(r.status);
}

void readResults(const Json& data) {
  refusable([&] {
    const NopayOffer offer = NopayOffer::fromJson(data);
    roundTrips(offer);
    (void)offer.contractSupported();
    (void)offer.needsKey();
  });
  refusable([&] {
    const NopayStart start = NopayStart::fromJson(data);
    check(!start.trialSecret.isEmpty());
    for (const Door& d : start.doors) {
      checkDoor(d);
      if (d.spkiSha256) check(NopaySpki::samePin(*d.spkiSha256, *d.spkiSha256 + QLatin1Char('=')));
    }
    for (const Candidate& c : start.singles) roundTrips(c);
    for (const EntryCandidate& e : start.entries) {
      roundTrips(e);
      for (size_t i = 1; i < e.exits.size(); ++i) check(e.exits[i - 1].rank <= e.exits[i].rank);
      if (!e.exits.empty()) check(e.exitByRank(e.exits.front().rank).has_value());
    }
    if (start.status) checkStatus(*start.status);
    (void)start.apiOnlyViaDoor();
  });
  refusable([&] { checkConnect(NopayConnect::fromJson(data)); });
  refusable([&] { checkDeadline(NopayConfirm::fromJson(data)); });
  refusable([&] { checkDeadline(NopayExtend::fromJson(data)); });
  refusable([&] {
    const NopaySwitchResult result = NopaySwitchResult::fromJson(data);
    checkConnect(result.connect);
  });
  refusable([&] { checkStatus(NopayStopResult::fromJson(data).status); });
  refusable([&] {
    checkStatus(
        TrialStatus::fromJson(nopayObject(jMember(data, "status"), QStringLiteral("status"))));
  });
  refusable([&] { (void)NopayEventsResult::fromJson(data); });
}

void readError(const NopayHttpResponse& r) {
  // The call policy reads a 2xx answer without an error code as a bad response.
  if (r.status >= 200 && r.status <= 299 &&
      (!r.body.is_object() || jMember(r.body, "error_code").is_null()))
    return;
  const NopayError e = NopayError::fromResponse(r.body, r.headers, r.status);
  check(e.httpStatus == r.status);
  // No server may claim a failure that only the client can see.
  check(!isClientSide(e.code) || e.code == NopayErrorCode::unknown);
  if (const auto wait = e.retryAfter()) {
    check(wait->count() >= 0);
    // The call policy waits in milliseconds and the outbox holds its sends
    // on a microsecond clock.
    using std::chrono::duration_cast;
    check(duration_cast<std::chrono::milliseconds>(*wait).count() >= 0);
    check(duration_cast<std::chrono::microseconds>(*wait).count() >= 0);
  }
  (void)e.isSwitchTooSoon();
  (void)e.action();
  (void)e.toString();
  (void)e.what();
}

void checkTxtDoors(const std::vector<Door>& doors) {
  for (const Door& d : doors) {
    check(trust().isTrusted(d));
    check(d.host == d.host.toLower() && !d.spkiSha256 && d.port == 443);
    // A door's host read on its own gives that door again.
    const auto again = trust().parseTxt(d.host);
    check(again.size() == 1 && again.front() == d);
    checkDoor(d);
  }
}

void readCertificate(const QByteArray& der) {
  const auto spki = NopaySpki::extract(der);
  const auto pin = NopaySpki::sha256Base64(der);
  check(spki.has_value() == pin.has_value());
  if (!spki) return;
  check(spki->size() >= 2 && static_cast<unsigned char>(spki->at(0)) == 0x30 &&
        der.contains(*spki));
  check(NopaySpki::samePin(*pin, QLatin1Char(' ') + *pin + QStringLiteral("= ")));
  // Where OpenSSL reads the certificate, the element is its public key.
  const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x) {
    if (EVP_PKEY* theirs = X509_get0_pubkey(x)) {
      const auto* k = reinterpret_cast<const unsigned char*>(spki->constData());
      EVP_PKEY* ours = d2i_PUBKEY(nullptr, &k, long(spki->size()));
      check(ours && EVP_PKEY_eq(ours, theirs) == 1);
      EVP_PKEY_free(ours);
    }
    X509_free(x);
  }
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  NopayHttpResponse r;
  r.status = kStatuses[data[0] % std::size(kStatuses)];
  qsizetype line = input.indexOf('\n');
  if (line < 0) line = input.size();
  const QByteArray retryAfter = input.mid(1, line - 1);
  if (!retryAfter.isEmpty())
    r.headers[QStringLiteral("retry-after")] = QString::fromUtf8(retryAfter);
  const QByteArray body = input.mid(line + 1);
  r.body = decodeNopayBody(body);
  check(!body.isEmpty() || r.body.is_null());

  if (r.isSuccessEnvelope())
    readResults(r.data().value_or(Json::object()));
  else
    readError(r);

  if (const auto text = nopayTxtAnswer(r)) checkTxtDoors(trust().parseTxt(*text));
  checkTxtDoors(trust().parseTxt(QString::fromUtf8(body)));
  readCertificate(body);
  return 0;
}
