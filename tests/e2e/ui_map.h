#pragma once

// The road's side of ui_map_probe.cpp: the named items the real program's
// window shows, read from the map file the probe keeps.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRect>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>
#include <vector>

namespace tolvan::test {

struct UiItem {
  QString name;
  QRect rect;
  QString text;
};

class UiMap {
 public:
  // Puts the real app library `realApp` beside the probe in the installed
  // program's `dataFolder` (the app reads its deployment from the folder it
  // was loaded from), and adds what the program's environment needs for the
  // probe to start it and keep the map here.
  bool configure(QProcessEnvironment& env, const QString& realApp,
                 const QString& dataFolder) const {
    const QString placed = dataFolder + "/libapp-real.so";
    QFile::remove(placed);
    if (::link(realApp.toLocal8Bit().constData(), placed.toLocal8Bit().constData()) != 0 &&
        !QFile::copy(realApp, placed))
      return false;
    env.insert("TOLVAN_REAL_APP", placed);
    env.insert("TOLVAN_UI_MAP", path());
    openToTheWindow();
    return true;
  }
  // The probe inside the window writes the map, as the window's user.
  void openToTheWindow() const { ::chmod(dir_.path().toLocal8Bit().constData(), 0777); }
  QString path() const { return dir_.filePath("ui_map.jsonl"); }
  // Has the probe make the QML document `qml` over the window's content.
  bool open(const QByteArray& qml) const {
    QFile file(path() + ".open.part");
    if (!file.open(QIODevice::WriteOnly) || file.write(qml) != qml.size()) return false;
    file.close();
    return QFile::rename(path() + ".open.part", path() + ".open");
  }

  // Whether a route of the navigator showed the page `name` in any frame
  // so far, however briefly.
  bool pageShown(const QString& name) const {
    QFile file(path() + ".pages");
    if (!file.open(QIODevice::ReadOnly)) return false;
    return file.readAll().split('\n').contains(name.toUtf8());
  }

  std::vector<UiItem> items() const {
    QFile file(path());
    return file.open(QIODevice::ReadOnly) ? parse(file.readAll()) : std::vector<UiItem>();
  }
  static std::vector<UiItem> parse(const QByteArray& map) {
    std::vector<UiItem> all;
    for (const QByteArray& line : map.split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.isEmpty() || o.contains("focus")) continue;
      all.push_back({o["name"].toString(),
                     QRect(o["x"].toInt(), o["y"].toInt(), o["width"].toInt(), o["height"].toInt()),
                     o["text"].toString()});
    }
    return all;
  }
  // The item that holds the keyboard's focus, by its name or its nearest
  // named ancestor's name and its class; none while nothing holds it.
  std::optional<UiItem> focus() const {
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (!o.contains("focus")) continue;
      return UiItem{o["name"].toString(),
                    QRect(o["x"].toInt(), o["y"].toInt(), o["width"].toInt(), o["height"].toInt()),
                    {}};
    }
    return std::nullopt;
  }
  // Waits until the focus moves off `from` (or onto anything, from none).
  std::optional<UiItem> waitFocusMoved(const std::optional<UiItem>& from,
                                       int limitMs = 20000) const {
    std::optional<UiItem> now;
    (void)QTest::qWaitFor(
        [&] {
          now = focus();
          return now && (!from || now->name != from->name || now->rect != from->rect);
        },
        limitMs);
    return now;
  }
  // The window's accessibility walk, asked of the probe: each focusable
  // control on screen without a name or a role, by its path; how many
  // focusable controls it met; the controls Tab reaches, in its order, each
  // with whether its focus ring showed; the steps of that order that go
  // against the reading order (both left empty with `namesOnly`, which
  // leaves the focus where it is). None when the probe never answered.
  struct AccessibleWalk {
    QStringList unnamed;
    int focusable = 0;
    struct Stop {
      UiItem item;
      bool ring = false;   // its focus ring showed while it held the focus
      bool shown = false;  // it lay in the window while it held the focus
    };
    std::vector<Stop> stops;
    QStringList orderBreaks;
    // Where Tab stuck or went round, where Shift+Tab went another way, and
    // the controls a pointer can use that Tab never reaches.
    QStringList stuck, backwards, unreached;
  };
  std::optional<AccessibleWalk> accessibleWalk(bool namesOnly = false, int limitMs = 30000) const {
    QFile::remove(path() + ".a11y.json");
    QSaveFile ask(path() + ".a11y");
    if (!ask.open(QIODevice::WriteOnly)) return std::nullopt;
    if (namesOnly) ask.write("names");
    if (!ask.commit()) return std::nullopt;
    QJsonObject answer;
    if (!QTest::qWaitFor(
            [&] {
              QFile file(path() + ".a11y.json");
              if (!file.open(QIODevice::ReadOnly)) return false;
              answer = QJsonDocument::fromJson(file.readAll()).object();
              return answer.contains("unnamed");
            },
            limitMs))
      return std::nullopt;
    AccessibleWalk walk;
    walk.focusable = answer["focusable"].toInt();
    for (const auto& entry : answer["unnamed"].toArray()) walk.unnamed << entry.toString();
    for (const auto& entry : answer["orderBreaks"].toArray()) walk.orderBreaks << entry.toString();
    for (const auto& entry : answer["stuck"].toArray()) walk.stuck << entry.toString();
    for (const auto& entry : answer["backwards"].toArray()) walk.backwards << entry.toString();
    for (const auto& entry : answer["unreached"].toArray()) walk.unreached << entry.toString();
    for (const auto& entry : answer["stops"].toArray()) {
      const QJsonObject o = entry.toObject();
      walk.stops.push_back(
          {UiItem{o["name"].toString(),
                  QRect(o["x"].toInt(), o["y"].toInt(), o["width"].toInt(), o["height"].toInt()),
                  {}},
           o["ring"].toBool(), o["shown"].toBool()});
    }
    return walk;
  }
  std::optional<UiItem> find(const QString& name) const {
    for (auto& item : items())
      if (item.name == name) return item;
    return std::nullopt;
  }
  // The item once the window shows it, the event loop running meanwhile.
  std::optional<UiItem> waitFor(const QString& name, int limitMs = 60000) const {
    std::optional<UiItem> item;
    (void)QTest::qWaitFor([&] { return (item = find(name)).has_value(); }, limitMs);
    EXPECT_TRUE(item.has_value()) << "the window never showed " << name.toStdString()
                                  << "; it shows " << shown();
    return item;
  }
  // Waits until `name` is no longer shown.
  bool waitGone(const QString& name, int limitMs = 60000) const {
    return QTest::qWaitFor([&] { return !find(name).has_value(); }, limitMs);
  }
  // Waits until the map holds still (a page's slide has ended) and `name` shows.
  std::optional<UiItem> waitSettled(const QString& name, int limitMs = 60000) const {
    const std::optional<UiItem> item = settled(name, limitMs);
    EXPECT_TRUE(item.has_value()) << "the window never settled on " << name.toStdString()
                                  << "; it shows " << shown();
    return item;
  }
  // As waitSettled, for a step that tries again: none is no failure yet.
  // Still means the probe looked at the window twice more and the map did
  // not change: on a loaded machine the program may not draw, nor the probe
  // look, for longer than any pause, and an unchanged map then says nothing.
  std::optional<UiItem> settled(const QString& name, int limitMs) const {
    std::optional<UiItem> item;
    (void)settledWhen(
        [&](const std::vector<UiItem>& shown) {
          for (const auto& one : shown)
            if (one.name == name) return (item = one).has_value();
          return false;
        },
        limitMs);
    return item;
  }
  // Waits until the map holds still, as settled does, and `ready` holds for
  // the items of that still map (a state some items show and others do not).
  bool settledWhen(const std::function<bool(const std::vector<UiItem>&)>& ready,
                   int limitMs = 60000) const {
    QByteArray before;
    qint64 since = -1;
    return QTest::qWaitFor(
        [&] {
          // The count first: the map it follows is at least as new.
          const qint64 looked = looks();
          QFile file(path());
          const QByteArray now = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
          if (now.isEmpty() || now != before || since < 0) {
            before = now;
            since = looked;
            return false;
          }
          return looked >= since + 2 && ready(parse(now));
        },
        limitMs);
  }
  // How many times the probe has looked at the window; -1 before the first.
  qint64 looks() const {
    QFile file(path() + ".tick");
    bool ok = false;
    const qint64 n = file.open(QIODevice::ReadOnly) ? file.readAll().toLongLong(&ok) : -1;
    return ok ? n : -1;
  }

  // The names the map shows now, for a failure's message.
  std::string shown() const {
    QStringList names;
    for (const auto& item : items()) names << item.name;
    return names.isEmpty() ? "nothing" : names.join(' ').toStdString();
  }

 private:
  QTemporaryDir dir_;
};

}  // namespace tolvan::test
