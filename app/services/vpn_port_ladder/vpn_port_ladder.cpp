/*
 * Reads and replaces the port in the endpoint lines of a configuration, puts the ports to try in
 * order, and keeps one port per service in the preference store. Reading and replacing both go
 * through `endpointValue` and `portIndex`, so they agree on what an endpoint line is. Ports are
 * checked for their range where they are used, in `order` and `rememberedPort`, not where they are
 * parsed, written or stored.
 */
#include "app/services/vpn_port_ladder/vpn_port_ladder.h"

#include <QDebug>
#include <QString>
#include <algorithm>
#include <random>

#include "app/services/shared_preferences.h"

namespace tolvan::app {

namespace {

// No port counts as out of range, which lets `order` dereference after this check. 1 and 65535
// pass, 0 and 65536 do not.
bool inPortRange(std::optional<int> port) {
  return port && *port >= 1 && *port <= 65535;
}

// The platform's trimming set: Unicode white space and the byte-order mark.
bool isTrimmed(QChar c) {
  return c.isSpace() || c.unicode() == 0xFEFF;
}

qsizetype leadingSpace(const QString& s) {
  qsizetype i = 0;
  while (i < s.size() && isTrimmed(s[i])) ++i;
  return i;
}

qsizetype trailingSpace(const QString& s) {
  qsizetype i = 0;
  while (i < s.size() && isTrimmed(s[s.size() - 1 - i])) ++i;
  return i;
}

QString trim(const QString& s) {
  const qsizetype lead = leadingSpace(s);
  // In a text of blanks only, the leading and the trailing count would both cover the whole text,
  // so that case is answered before the subtraction.
  if (lead == s.size()) return {};
  return s.mid(lead, s.size() - lead - trailingSpace(s));
}

// Splits at the line feed only. A carriage return stays at the end of its line, so joining with
// line feeds gives back the same text.
std::vector<QString> splitLines(const std::string& configuration) {
  std::vector<QString> lines;
  for (const QString& line : QString::fromStdString(configuration).split(QLatin1Char('\n')))
    lines.push_back(line);
  return lines;
}

// Dart-style integer text: an optional sign and decimal digits, blanks around it allowed.
std::optional<int> parseInteger(const QString& text) {
  const QString t = trim(text);
  if (t.isEmpty()) return std::nullopt;
  qsizetype i = (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) ? 1 : 0;
  // A sign with no digits after it is not a number.
  if (i == t.size()) return std::nullopt;
  for (qsizetype j = i; j < t.size(); ++j) {
    if (t[j] < QLatin1Char('0') || t[j] > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  const long long value = t.toLongLong(&ok);
  // Refuses values beyond 64 bits as well as those beyond `int`. "-5" does pass as -5; `order` is
  // where such a port is dropped.
  if (!ok || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// "Endpoint = host:51820" gives "host:51820", with the key in any letter case. Comment lines,
// lines without a key before the first equals sign and empty values give none.
std::optional<QString> endpointValue(const QString& line) {
  const QString lead = line.mid(leadingSpace(line));
  if (lead.startsWith(QLatin1Char('#')) || lead.startsWith(QLatin1Char(';'))) return std::nullopt;
  const qsizetype eq = line.indexOf(QLatin1Char('='));
  if (eq < 1) return std::nullopt;
  if (trim(line.left(eq)).toLower() != QLatin1String("endpoint")) return std::nullopt;
  QString value = trim(line.mid(eq + 1));
  if (value.isEmpty()) return std::nullopt;
  return value;
}

// Index of the first character after the port's colon: 5 in "host:443" and 7 in "[a::b]:443".
// Without brackets a second colon makes the split ambiguous, so "a::b" has no port. What follows
// the colon need not be digits; `endpointPortOf` parses it and moves on to the next line if that
// fails.
std::optional<qsizetype> portIndex(const QString& value) {
  if (value.startsWith(QLatin1Char('['))) {
    const qsizetype close = value.indexOf(QLatin1Char(']'));
    if (close < 2 || close + 1 >= value.size() || value[close + 1] != QLatin1Char(':') ||
        close + 2 >= value.size())
      return std::nullopt;
    return close + 2;
  }
  const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
  if (colon <= 0 || colon == value.size() - 1 || value.indexOf(QLatin1Char(':')) != colon)
    return std::nullopt;
  return colon + 1;
}

}  // namespace

std::optional<std::string> VpnPortLadder::endpointValueOf_(const std::string& line) {
  auto v = endpointValue(QString::fromStdString(line));
  if (!v) return std::nullopt;
  return v->toStdString();
}

std::optional<size_t> VpnPortLadder::portIndexOf_(const std::string& value) {
  // Indexes are in the text's UTF-16 units; endpoint values are ASCII.
  auto i = portIndex(QString::fromStdString(value));
  if (!i) return std::nullopt;
  return static_cast<size_t>(*i);
}

std::optional<int> VpnPortLadder::endpointPortOf(const std::string& configuration) {
  for (const QString& line : splitLines(configuration)) {
    const auto value = endpointValue(line);
    if (!value) continue;
    const auto index = portIndex(*value);
    if (!index) continue;
    if (auto port = parseInteger(value->mid(*index))) return port;
  }
  return std::nullopt;
}

std::string VpnPortLadder::withEndpointPort(const std::string& configuration, int port) {
  QStringList out;
  for (const QString& line : splitLines(configuration)) {
    const auto value = endpointValue(line);
    const auto index = value ? portIndex(*value) : std::nullopt;
    if (!index) {
      out << line;
      continue;
    }
    // Cuts the line into pieces so that only the port changes. For "Endpoint = host:51820" with a
    // carriage return behind it and port 443, the pieces are "Endpoint =", a blank, "host:", "443"
    // and the carriage return.
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    const QString afterEq = line.mid(eq + 1);
    const QString gap = afterEq.left(leadingSpace(afterEq));
    const QString tail = line.right(trailingSpace(line));
    out << line.left(eq + 1) + gap + value->left(*index) + QString::number(port) + tail;
  }
  return out.join(QLatin1Char('\n')).toStdString();
}

std::vector<int> VpnPortLadder::order(std::optional<int> endpointPort,
                                      std::optional<int> rememberedPort) {
  std::vector<int> list;
  auto add = [&list](int port) {
    if (std::find(list.begin(), list.end(), port) == list.end()) list.push_back(port);
  };
  if (inPortRange(rememberedPort)) add(*rememberedPort);
  if (inPortRange(endpointPort)) add(*endpointPort);
  for (int port : kFallbackPorts) add(port);
  // This only ever shortens: the four distinct fallbacks guarantee at least four entries. With
  // fewer than three fallbacks it could pad the list with port 0. An endpoint port of 51820 and
  // nothing remembered gives 51820, 443, 3478; 443 for both gives 443, 3478, 585.
  list.resize(3);
  return list;
}

std::string VpnPortLadder::prefKey_(const std::string& serviceId) {
  return "vpn.port.tolvan." + serviceId;
}

async::Task<std::optional<int>> VpnPortLadder::rememberedPort(std::string serviceId) {
  if (serviceId.empty()) co_return std::nullopt;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const auto stored = prefs->getInt(prefKey_(serviceId));
    // The range is checked before the cast, so a stored number too large for a port cannot wrap
    // into a plausible one. A bad value, like a store error, reads as nothing remembered.
    if (stored && *stored >= 1 && *stored <= 65535) co_return static_cast<int>(*stored);
  } catch (...) {
  }
  co_return std::nullopt;
}

namespace {
// Takes the key by value because the detached run may outlive the arguments of `remember`.
async::Task<> storePort(std::string key, int port) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    // A refused write is thrown so that it ends in the same log line as a store error; nobody
    // waits for the result.
    if (const auto awaited = co_await prefs->setInt(key, port); !awaited)
      throw std::runtime_error("the store did not write it");
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("[VpnPortLadder] could not remember %1: %2")
                              .arg(port)
                              .arg(QString::fromUtf8(e.what()));
  }
}
}  // namespace

void VpnPortLadder::remember(const std::string& serviceId, int port) {
  if (serviceId.empty()) return;
  async::detach(storePort(prefKey_(serviceId), port));
}

int VpnPortLadder::pauseMilliseconds() {
  if (!random) {
    // The engine is shared through a pointer because `std::function` copies its target, and copies
    // must go on with the same sequence. It is made at the first call, and only if no replacement
    // was set before.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    random = [engine](int bound) {
      // The distribution includes both ends, hence `bound - 1`: `random(600)` gives 0 to 599, and
      // the pause is 400 to 999 ms.
      return std::uniform_int_distribution<int>(0, bound - 1)(*engine);
    };
  }
  return 400 + random(600);
}

}  // namespace tolvan::app
