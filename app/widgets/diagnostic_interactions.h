#pragma once

// What the user did, for support diagnostics, without any page's help: the
// kind of control each press or key reached and the screen that shows. No
// entered text and no coordinates are ever recorded.
//
// `DiagnosticInteractions { target: appRoot }` watches the window of its
// target; `DiagnosticNavigationObserver` names the current screen when the
// app's navigator reports its route changes.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <optional>
#include <vector>

namespace tolvan::app {

// What classification needs to know of one item on a hit or focus path.
struct TapNode {
  bool editableText = false;   // a text input
  bool tapHandler = false;     // a handler of taps or long presses
  bool tapAnnotation = false;  // a control that announces a tap action
  bool button = false;         // ... marked as a button
  bool toggle = false;         // ... carrying a checked or toggled state
};

class DiagnosticTapTarget {
 public:
  static constexpr int kMaxPath = 24;

  // The control label of a path, innermost first: "text_field", "button",
  // "toggle", "tappable" or none.
  static std::optional<QString> fromPath(const std::vector<TapNode>& path);
  static TapNode describe(QQuickItem* item);
  // The label of what lies at `scenePos` in the window.
  static std::optional<QString> at(QQuickWindow* window, QPointF scenePos);
  // The label of the focused control.
  static std::optional<QString> focused(QQuickWindow* window);
  // Whether the focused control is, or lies inside, a text input.
  static bool focusedIsTextInput(QQuickWindow* window);
};

class DiagnosticInteractions : public QObject {
  Q_OBJECT
  Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
 public:
  explicit DiagnosticInteractions(QObject* parent = nullptr);
  ~DiagnosticInteractions() override;

  QQuickItem* target() const { return target_; }
  void setTarget(QQuickItem* target);
  // Watches `window` directly (the app's window).
  void watch(QQuickWindow* window);

  // Classifies one event; never consumes it.
  bool eventFilter(QObject* watched, QEvent* event) override;

  static QString deviceKindName(const QPointingDevice* device);

 Q_SIGNALS:
  void targetChanged();

 private:
  void pointerDown(const QString& kind, QPointF scenePos);
  void key(int key, bool autoRepeat, bool spontaneous);

  QPointer<QQuickItem> target_;
  QPointer<QQuickWindow> window_;
};

// A route as the navigator reports it: its settings name, if any, and its type.
struct RouteInfo {
  std::optional<QString> name;
  QString typeName;
};

class DiagnosticNavigationObserver : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  void didPush(const std::optional<RouteInfo>& route, const std::optional<RouteInfo>& previous);
  void didPop(const std::optional<RouteInfo>& route, const std::optional<RouteInfo>& previous);
  void didReplace(const std::optional<RouteInfo>& newRoute,
                  const std::optional<RouteInfo>& oldRoute);
  void didRemove(const std::optional<RouteInfo>& route, const std::optional<RouteInfo>& previous);

  // For QML stacks: the page item, its `routeName` property naming it.
  Q_INVOKABLE void pagePushed(QQuickItem* page);
  Q_INVOKABLE void pagePopped(QQuickItem* uncovered);
  Q_INVOKABLE void pageReplaced(QQuickItem* page);
  static std::optional<RouteInfo> routeOf(QQuickItem* page);

 private:
  static void report(const std::optional<RouteInfo>& route, const char* action);
};

}  // namespace tolvan::app
