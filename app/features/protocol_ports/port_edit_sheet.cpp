/*
 * Holds the state behind the sheet and derives what the view shows from four things: the plan, the
 * typed port, the manual port and the chosen fix. Nothing derived is stored. A setter changes an
 * input and emits changed(), and the view then reads the verdicts again, which go back to the
 * plan's own check. Saving passes through one gate, canSave(), and the sheet closes once, either
 * with a new plan or with none.
 */
#include "app/features/protocol_ports/port_edit_sheet.h"

#include <QDebug>

#include "app/features/protocol_ports/protocol_ports_strings.h"
#include "app/localization/translations.h"

namespace tolvan::app {

using models::ConflictFix;
using models::PortCheck;
using models::PortConflict;
using models::PortProto;

namespace {

// Digits only: "08443" is 8443; anything else reads as nothing.
std::optional<std::int64_t> decimal(const QString& text) {
  // Nine digits fit a 64-bit integer with room to spare, so the conversion cannot overflow. Range
  // is not judged here: "0" and "99999" come back as numbers and get their verdict from the plan.
  if (text.isEmpty() || text.size() > 9) return std::nullopt;
  for (QChar c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return text.toLongLong();
}

// An unchanged port has no tone of its own, so the caller names it: "outline" for the main field,
// "warning" for the manual one.
const char* toneOf(const std::optional<PortCheck>& check, const char* unchanged) {
  if (!check) return "outline";
  if (std::holds_alternative<models::PortFree>(*check)) return "positive";
  if (std::holds_alternative<PortConflict>(*check)) return "warning";
  if (std::holds_alternative<models::PortRefused>(*check)) return "error";
  return unchanged;
}

}  // namespace

PortEditSheetModel::PortEditSheetModel(models::PortPlan plan, models::ProtocolKind kind,
                                       size_t index)
    : plan_(std::move(plan)), kind_(kind), index_(index) {
  // A slot without a port, such as one being added, leaves the field empty, and the sheet opens in
  // state "none".
  const models::PortSlot slot = current();
  if (slot.port >= 1) text_ = QString::number(slot.port);
}

// An index past the last slot means a slot being added. It reads as a movable TCP slot with port
// 0, so callers need no case of their own for it.
models::PortSlot PortEditSheetModel::current() const {
  const models::ProtocolPorts& p = plan_.of(kind_);
  if (index_ < p.slots.size()) return p.slots[index_];
  return models::PortSlot{0, 0, {PortProto::tcp}, false};
}

QString PortEditSheetModel::title() const {
  if (kind_ == models::ProtocolKind::orvix)
    return app::tr(QStringLiteral("ports_sheet_orvix_title"));
  return app::tr(QStringLiteral("ports_sheet_title"), {{"name", protocolDisplayName(kind_)}});
}

std::optional<std::int64_t> PortEditSheetModel::port() const {
  return decimal(text_);
}
std::optional<std::int64_t> PortEditSheetModel::manual() const {
  return decimal(manualText_);
}

void PortEditSheetModel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // A fix belongs to the conflict it was chosen for.
  fix_.reset();
  Q_EMIT changed();
  trace();
}

void PortEditSheetModel::setManualText(const QString& text) {
  // The chosen fix stays, unlike in setText(): the conflict follows from the main field alone, and
  // the manual port is only an input to one of its fixes.
  if (text == manualText_) return;
  manualText_ = text;
  Q_EMIT changed();
  trace();
}

// Picking a port clears the fix even when the number is the one already in the field.
void PortEditSheetModel::setPort(int port) {
  text_ = QString::number(port);
  fix_.reset();
  Q_EMIT changed();
  trace();
}

void PortEditSheetModel::chooseFix(const QString& fix) {
  // Only a fix the shown conflict offers: one without a target saves a plan
  // the server refuses.
  const auto c = check();
  const auto* conflict = c ? std::get_if<PortConflict>(&*c) : nullptr;
  if (!conflict) return;
  // The manual fix needs at least one of the other two to be on offer, the same condition under
  // which conflict() lists it. A locked conflict offers neither, so no fix is accepted and it
  // cannot be saved.
  const bool any = conflict->swapPort || conflict->suggestion;
  if (fix == "swap" && conflict->swapPort)
    fix_ = ConflictFix::swap;
  else if (fix == "moveOther" && conflict->suggestion)
    fix_ = ConflictFix::moveOther;
  else if (fix == "manual" && any)
    fix_ = ConflictFix::manual;
  else
    return;
  Q_EMIT changed();
  trace();
}

void PortEditSheetModel::trace() const {
  qInfo("[ports] sheet %s:%zu text=%s state=%s fix=%s save=%d",
        models::protocolKindKey(kind_).c_str(), index_, qPrintable(text_), qPrintable(stateName()),
        qPrintable(fixName()), int(canSave()));
}

QString PortEditSheetModel::fixName() const {
  if (!fix_) return {};
  switch (*fix_) {
    case ConflictFix::swap:
      return QStringLiteral("swap");
    case ConflictFix::moveOther:
      return QStringLiteral("moveOther");
    case ConflictFix::manual:
      // Leaves the switch for the shared return below, so each path through the function gives a
      // name.
      break;
  }
  return QStringLiteral("manual");
}

QVariantList PortEditSheetModel::popular() const {
  // The protocol decides first, then whether the slot carries UDP. The property is CONSTANT, which
  // holds because the plan, kind and index do not change while the sheet lives.
  const std::vector<int> ports =
      kind_ == models::ProtocolKind::orvix ? std::vector<int>{2083, 2087, 2096, 8443, 8880}
      : current().carries(PortProto::udp)  ? std::vector<int>{443, 3478, 5349, 8443, 4433}
                                           : std::vector<int>{443, 8443, 2053, 2083, 8080};
  QVariantList out;
  for (int p : ports) out << p;
  return out;
}

std::optional<PortCheck> PortEditSheetModel::check() const {
  const auto p = port();
  if (!p) return std::nullopt;
  return plan_.check(kind_, index_, *p);
}

std::optional<PortCheck> PortEditSheetModel::manualCheck(const PortConflict& conflict) const {
  const auto m = manual();
  const auto p = port();
  // The manual port is judged together with the port in the main field, so both must read as
  // numbers.
  if (!m || !p) return std::nullopt;
  return plan_.checkManual(kind_, index_, *p, conflict, *m);
}

QString PortEditSheetModel::stateName() const {
  const auto c = check();
  if (!c) return QStringLiteral("none");
  if (std::holds_alternative<models::PortUnchanged>(*c)) return QStringLiteral("unchanged");
  if (std::holds_alternative<models::PortFree>(*c)) return QStringLiteral("free");
  if (std::holds_alternative<PortConflict>(*c)) return QStringLiteral("conflict");
  return QStringLiteral("refused");
}

QString PortEditSheetModel::tone() const {
  return QString::fromLatin1(toneOf(check(), "outline"));
}

QVariantMap PortEditSheetModel::notice() const {
  const auto c = check();
  if (!c) return {};
  if (std::holds_alternative<models::PortUnchanged>(*c))
    return {{"title", app::tr(QStringLiteral("ports_st_same"))}, {"body", QString()}};
  if (std::holds_alternative<models::PortFree>(*c))
    return {{"title", app::tr(QStringLiteral("ports_st_free"))},
            {"body", app::tr(QStringLiteral("ports_st_free_body"))}};
  if (const auto* r = std::get_if<models::PortRefused>(&*c))
    return {{"title", refusalTitle(*r, text_)}, {"body", refusalBody(*r)}};
  // A conflict has no notice; conflict() describes it instead.
  return {};
}

std::optional<std::int64_t> PortEditSheetModel::otherPort(const PortConflict& conflict) const {
  const auto p = port();
  if (!p) return std::nullopt;
  // The other slot as it would stand after moving to its suggested port. Without a suggestion, or
  // when the conflict's index names no slot of the other protocol, there is nothing to build and
  // no other port is offered.
  std::optional<models::PortSlot> plus;
  if (conflict.suggestion) {
    const models::ProtocolPorts& other = plan_.of(conflict.other);
    if (conflict.index < other.slots.size())
      plus = other.slots[conflict.index].moveTo(*conflict.suggestion);
  }
  if (!plus) return std::nullopt;
  // A slot being added is asked for as the single TCP port it starts as.
  const models::ProtocolPorts& mine = plan_.of(kind_);
  // The placeholder goes into a copy of the plan made for this question; the sheet's own plan
  // stays as it was.
  const models::PortPlan asked =
      index_ < mine.slots.size() ? plan_ : plan_.replace(mine.withSlot(index_, current()));
  return asked.suggest(kind_, index_, plus);
}

QVariantMap PortEditSheetModel::conflict() const {
  const auto c = check();
  const auto* conflict = c ? std::get_if<PortConflict>(&*c) : nullptr;
  if (!conflict) return {};
  const models::ProtocolPorts& other = plan_.of(conflict->other);
  // With no matching slot on the other side, the edited slot stands in so that the labels and the
  // hint below still have a source.
  const models::PortSlot otherSlot =
      conflict->index < other.slots.size() ? other.slots[conflict->index] : current();
  const QString name = protocolDisplayName(conflict->other);
  QVariantMap out;
  out["otherKind"] = QString::fromStdString(models::protocolKindKey(conflict->other));
  out["otherProto"] = QString::fromStdString(otherSlot.protoLabel());
  // Fallback ports are kept apart from the slots, so such a conflict is labelled with the typed
  // number and UDP instead of a slot's labels.
  out["headline"] = app::tr(
      QStringLiteral("ports_st_conflict"),
      conflict->fallback ? QVariantMap{{"port", text_}, {"proto", QStringLiteral("UDP")}}
                         : QVariantMap{{"port", QString::fromStdString(otherSlot.portLabel())},
                                       {"proto", QString::fromStdString(otherSlot.protoLabel())}});
  // Fallback is tested first: a fallback conflict without fixes gets its own line and not the
  // locked one.
  out["line"] = conflict->fallback ? app::tr(QStringLiteral("ports_st_fallback_conflict"))
                : !conflict->swapPort && !conflict->suggestion
                    ? app::tr(QStringLiteral("ports_st_locked_conflict"), {{"name", name}})
                    : app::tr(QStringLiteral("ports_st_conflict_body"), {{"name", name}});
  QVariantList options;
  if (conflict->swapPort)
    options << QVariantMap{
        {"key", "swap"},
        {"title", app::tr(QStringLiteral("ports_fix_swap"))},
        {"body", app::tr(QStringLiteral("ports_fix_swap_body"),
                         {{"name", name}, {"port", QString::number(*conflict->swapPort)}})},
        {"selected", fix_ == ConflictFix::swap}};
  if (conflict->suggestion)
    options << QVariantMap{{"key", "moveOther"},
                           {"title", app::tr(QStringLiteral("ports_fix_move"), {{"name", name}})},
                           {"body", app::tr(QStringLiteral("ports_fix_move_body"),
                                            {{"port", QString::number(*conflict->suggestion)}})},
                           {"selected", fix_ == ConflictFix::moveOther}};
  if (conflict->swapPort || conflict->suggestion)
    options << QVariantMap{{"key", "manual"},
                           {"title", app::tr(QStringLiteral("ports_fix_manual"), {{"name", name}})},
                           {"body", app::tr(QStringLiteral("ports_fix_manual_body"))},
                           {"selected", fix_ == ConflictFix::manual}};
  out["options"] = options;
  // Kept out of the options because it stands for a new port for the edited slot and not for a
  // fix: chooseFix() ignores the key "other".
  if (const auto free = otherPort(*conflict))
    out["other"] = QVariantMap{{"key", "other"},
                               {"port", static_cast<int>(*free)},
                               {"title", app::tr(QStringLiteral("ports_fix_other"))},
                               {"body", app::tr(QStringLiteral("ports_fix_other_body"),
                                                {{"port", QString::number(*free)}})},
                               {"selected", false}};
  // The hint is the port after the other slot's, so 51820 gives 51821; 443 gives 8443 instead.
  out["manualHint"] =
      otherSlot.port == 443 ? QStringLiteral("8443") : QString::number(otherSlot.port + 1);
  const auto m = manualCheck(*conflict);
  // An unchanged manual port shows as a warning because canSave() accepts only a free one.
  out["manualTone"] = QString::fromLatin1(toneOf(m, "warning"));
  QString line;
  if (!m) {
    line = app::tr(QStringLiteral("ports_sheet_hint"));
  } else if (std::holds_alternative<models::PortFree>(*m)) {
    line =
        app::tr(QStringLiteral("ports_fix_manual_free"), {{"port", manualText_}, {"name", name}});
  } else if (const auto* taken = std::get_if<PortConflict>(&*m)) {
    // The name comes from the manual check's own conflict, which may be a different protocol from
    // the one being moved.
    line = app::tr(QStringLiteral("ports_fix_manual_taken"),
                   {{"port", manualText_}, {"name", protocolDisplayName(taken->other)}});
  } else if (const auto* refused = std::get_if<models::PortRefused>(&*m)) {
    line = refusalTitle(*refused, manualText_);
  } else {
    line = app::tr(QStringLiteral("ports_st_same"));
  }
  out["manualLine"] = line;
  return out;
}

bool PortEditSheetModel::canSave() const {
  const auto c = check();
  if (!c) return false;
  if (std::holds_alternative<models::PortFree>(*c)) return true;
  const auto* conflict = std::get_if<PortConflict>(&*c);
  if (!conflict || !fix_) return false;
  // Swap and move need no second check: chooseFix() took them only while the conflict offered
  // them, and a new port in the field drops them. A manual fix must still have a free port.
  if (*fix_ != ConflictFix::manual) return true;
  const auto m = manualCheck(*conflict);
  return m && std::holds_alternative<models::PortFree>(*m);
}

std::optional<models::PortPlan> PortEditSheetModel::result() const {
  if (!canSave()) return std::nullopt;
  // The port is present here, since canSave() is false when the field does not read as a number.
  // The manual port is handed over whatever the fix, and may be empty.
  return plan_.apply(kind_, index_, *port(), fix_, manual());
}

void PortEditSheetModel::done() {
  const auto plan = result();
  if (!plan || !open_) return;
  // Cleared before the signals, so a handler that calls back into done() or dismiss() finds the
  // sheet closed. The plan goes out before the close request, so the listener holds it by the time
  // the view goes.
  open_ = false;
  Q_EMIT closed(plan);
  Q_EMIT closeRequested();
}

void PortEditSheetModel::dismiss() {
  // After done() this does nothing, so a dismissal caused by the closing view cannot replace the
  // saved plan with none.
  if (!open_) return;
  open_ = false;
  Q_EMIT closed(std::nullopt);
  Q_EMIT closeRequested();
}

}  // namespace tolvan::app
