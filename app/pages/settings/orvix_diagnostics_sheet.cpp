/*
 * Turns raw journal lines into the rows, status line, copy text and assistant draft of the sheet.
 * The core, the mode store, the clipboard and the assistant are reached through the `Ports`
 * callbacks, which a test can replace as a set. `load_` fills `lines_` oldest first, and the
 * getters parse or reverse that list afresh at each call, so `changed()` is enough to refresh all
 * of them. `load_` and `clear_` hold a copy of `life_` and look at it before they replace the
 * lines.
 */
#include "app/pages/settings/orvix_diagnostics_sheet.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTimer>

#include "app/features/assistant/qel_controller.h"
#include "app/localization/translations.h"
#include "app/services/connection_events.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_canary.h"
#include "app/services/orvix/orvix_vpn_protocol.h"

namespace tolvan::app {

namespace {

constexpr int kDraftLimit = 7600;

OrvixDiagnosticsSheetState::Ports defaultPorts() {
  return {[] { return orvix::OrvixVPNProtocol::diagnostics(); },
          [] { return orvix::OrvixCanary::diagnosticMode(); },
          [](std::string mode) { return orvix::OrvixCanary::setDiagnosticMode(std::move(mode)); },
          [] { return orvix::OrvixVPNProtocol::clearDiagnostics(); },
          [](QString draft) { QelController::instance().openWithDraft(draft); },
          [](QString text) {
            if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
          },
          [] {
            // A running service of another protocol counts as not running here, so the status card
            // stays empty for it.
            return !MyVPN::activeServiceId.empty() &&
                   MyVPN::activeProtocolType() == vpn::VPNProtocolType::tolvanOrvix;
          }};
}

}  // namespace

OrvixJournalEntry OrvixJournalEntry::parse(const QString& line) {
  static const QRegularExpression time(
      QStringLiteral("^(\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(?:\\.\\d+)?)\\s+"));
  // The value may be empty, so "pool=" is a field, but it can't hold a blank because the text is
  // split at blanks first.
  static const QRegularExpression field(QStringLiteral("^([A-Za-z0-9_.\\-/]+)=(\\S*)$"));
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  OrvixJournalEntry entry;
  QString text = line.trimmed();
  if (const auto m = time.match(text); m.hasMatch()) {
    entry.time = m.captured(1);
    text = text.mid(m.capturedEnd());
  }
  // The whole text is the message until every later check has passed, so the early returns below
  // hand back an unsplit line.
  entry.message = text;
  const QStringList tokens = text.split(blanks, Qt::SkipEmptyParts);
  qsizetype first = -1;
  for (qsizetype i = 0; i < tokens.size() && first < 0; ++i)
    if (field.match(tokens[i]).hasMatch()) first = i;
  // Covers two cases: no field at all (-1) and a field as the very first token (0), where no
  // message would be left.
  if (first <= 0) return entry;
  std::vector<std::pair<QString, QString>> fields;
  for (qsizetype i = first; i < tokens.size(); ++i) {
    const auto m = field.match(tokens[i]);
    // One plain token after the first field undoes the split: "tunnel up, gen=2 pool=a" gives
    // "tunnel up" with two fields, while "tunnel up gen=2 ok" stays whole with none.
    if (!m.hasMatch()) return entry;
    fields.emplace_back(m.captured(1), m.captured(2));
  }
  QString message = tokens.mid(0, first).join(QLatin1Char(' '));
  if (message.endsWith(QLatin1Char(','))) message.chop(1);
  entry.message = message;
  entry.fields = std::move(fields);
  return entry;
}

QString orvixDiagnosticsQelDraft(const QStringList& lines, const QString& intro) {
  QString draft = intro;
  qsizetype size = intro.toUtf8().size();
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    if (ConnectionEvents::journalLineLooksSecret(*it)) continue;
    // Counts UTF-8 bytes, not UTF-16 units, plus one for the line break. At 7,590 bytes a line of
    // 12 makes 7,603 and ends the draft; stopping there, rather than trying shorter older lines,
    // leaves no gap for size.
    size += it->toUtf8().size() + 1;
    if (size > kDraftLimit) break;
    draft += QLatin1Char('\n');
    draft += *it;
  }
  return draft;
}

OrvixDiagnosticsSheetState::OrvixDiagnosticsSheetState(QObject* parent)
    : QObject(parent), ports_(portsForTesting ? portsForTesting() : defaultPorts()) {
  // `destroyed` is emitted by the base destructor, when `life_` itself is already gone, so the
  // lambda keeps its own pointer to the flag.
  connect(this, &QObject::destroyed, [life = life_] { *life = false; });
}

QVariantList OrvixDiagnosticsSheetState::entries() const {
  QVariantList out;
  for (auto it = lines_.crbegin(); it != lines_.crend(); ++it) {
    const OrvixJournalEntry entry = OrvixJournalEntry::parse(*it);
    QStringList fields;
    // The "=" becomes a blank for display: "gen=2" is shown as "gen 2".
    for (const auto& [key, value] : entry.fields) fields << key + QLatin1Char(' ') + value;
    out.push_back(QVariantMap{{"time", entry.time.value_or(QString())},
                              {"message", entry.message},
                              {"fields", fields}});
  }
  return out;
}

// An unset `coreRunning` port counts as running; a journal that names no generation also gives an
// empty line.
QString OrvixDiagnosticsSheetState::protocolLine() const {
  // After a disconnect the journal still names the last run's protocol.
  if (ports_.coreRunning && !ports_.coreRunning()) return {};
  const auto facts = orvix::OrvixCanary::fromJournal(lines_);
  if (!facts.generation) return {};
  return app::tr(QStringLiteral("orvix_diagnostic_protocol"), {{"protocol", *facts.generation}});
}

QString OrvixDiagnosticsSheetState::pool() const {
  if (ports_.coreRunning && !ports_.coreRunning()) return {};
  return orvix::OrvixCanary::fromJournal(lines_).pool.value_or(QString());
}

QString OrvixDiagnosticsSheetState::text() const {
  if (lines_.isEmpty()) return app::tr(QStringLiteral("orvix_diagnostic_empty"));
  QStringList newest;
  for (auto it = lines_.crbegin(); it != lines_.crend(); ++it) newest << *it;
  return newest.join(QLatin1Char('\n'));
}

void OrvixDiagnosticsSheetState::load() {
  async::detach(load_());
}

async::Task<> OrvixDiagnosticsSheetState::load_() {
  auto life = life_;
  auto reading = ports_.readJournal();
  const std::vector<std::string> lines = co_await std::move(reading);
  auto readingMode = ports_.readMode();
  const std::string mode = co_await std::move(readingMode);
  if (!*life) co_return;
  // Both answers are in before a member changes, so one signal shows journal and mode together.
  // Clearing first makes a repeated load replace the lines, not append to them.
  lines_.clear();
  for (const auto& line : lines) lines_ << QString::fromStdString(line);
  mode_ = QString::fromStdString(mode);
  loaded_ = true;
  Q_EMIT changed();
}

// The sheet is the timer's context object, so the callback is dropped if the sheet is destroyed
// within the 2 s.
void OrvixDiagnosticsSheetState::copy() {
  ports_.copyText(text());
  copied_ = true;
  Q_EMIT changed();
  // Each copy has its own 2 s; the first to end clears the mark.
  QTimer::singleShot(2000, this, [this] {
    copied_ = false;
    Q_EMIT changed();
  });
}

void OrvixDiagnosticsSheetState::clear() {
  async::detach(clear_());
}

async::Task<> OrvixDiagnosticsSheetState::clear_() {
  auto life = life_;
  auto clearing = ports_.clearJournal();
  // The lines stay on screen until the core has cleared its journal.
  co_await std::move(clearing);
  if (!*life) co_return;
  lines_.clear();
  Q_EMIT changed();
}

void OrvixDiagnosticsSheetState::sendToQel() {
  const QString draft =
      orvixDiagnosticsQelDraft(lines_, app::tr(QStringLiteral("orvix_diagnostic_qel_intro")));
  Q_EMIT closeRequested();
  ports_.openQel(draft);
}

void OrvixDiagnosticsSheetState::pick(const QString& mode) {
  async::detach(pick_(mode));
}

async::Task<> OrvixDiagnosticsSheetState::pick_(QString mode) {
  // Picking the mode already shown neither signals nor writes to the store.
  if (mode == mode_) co_return;
  mode_ = mode;
  Q_EMIT changed();
  auto storing = ports_.storeMode(mode.toStdString());
  co_await std::move(storing);
}

}  // namespace tolvan::app
