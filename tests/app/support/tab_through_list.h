#pragma once

// Tab and Shift+Tab through a list's rows after the list has been scrolled
// to its end and back: the view makes the rows it needs as it scrolls, and
// a row made late must not take a Tab stop out of turn.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <vector>

namespace tolvan::testing {

// The row `list` made for entry `i` of its model, if any.
inline QQuickItem* listRowAt(QQuickItem* list, int i) {
  auto* content = list->property("contentItem").value<QQuickItem*>();
  for (QQuickItem* row : content->childItems())
    if (!row->objectName().isEmpty() && row->property("index").toInt() == i) return row;
  return nullptr;
}

inline void tabThroughScrolledList(QQuickWindow* window, QQuickItem* list) {
  const qreal end = list->property("contentHeight").toReal() - list->height();
  ASSERT_GT(end, list->height()) << "the list must be longer than twice its view";
  // To the end and back in steps of a quarter view, as a wheel takes it.
  const qreal step = list->height() / 4;
  std::vector<qreal> ys;
  for (qreal y = step; y < end; y += step) ys.push_back(y);
  ys.push_back(end);
  for (qreal y = end - step; y > 0; y -= step) ys.push_back(y);
  ys.push_back(0);
  for (const qreal y : ys) {
    list->setProperty("contentY", y);
    QCoreApplication::processEvents();
  }
  // The rows the view shows from its top that take a Tab stop.
  std::vector<QQuickItem*> stops;
  for (int i = 0;; ++i) {
    QQuickItem* row = listRowAt(list, i);
    if (row == nullptr || !row->isVisible() ||
        row->mapToItem(list, QPointF(0, 0)).y() >= list->height())
      break;
    if (row->isEnabled()) stops.push_back(row);
  }
  ASSERT_GT(stops.size(), 4u);
  stops.front()->forceActiveFocus(Qt::TabFocusReason);
  for (size_t i = 1; i < stops.size(); ++i) {
    QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_EQ(window->activeFocusItem()->objectName().toStdString(),
              stops[i]->objectName().toStdString())
        << "Tab from " << stops[i - 1]->objectName().toStdString();
  }
  for (size_t i = stops.size() - 1; i-- > 0;) {
    QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(window->activeFocusItem()->objectName().toStdString(),
              stops[i]->objectName().toStdString())
        << "Shift+Tab from " << stops[i + 1]->objectName().toStdString();
  }
}

}  // namespace tolvan::testing
