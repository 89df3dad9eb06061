import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The trial's bottom sheet: `content` in the trial's frame over a dimming
// barrier. The content gets `sheet`, whose `pop(value)` closes it with that
// value; a barrier tap, a drag down or Escape close it with none.
Popup {
    id: sheet
    property url content
    property var contentProperties: ({})
    property bool tall: false
    property bool scrolls: true
    property var result: undefined
    signal finished(var result)

    function pop(value) {
        sheet.result = value
        sheet.close()
    }

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width, 560) : 360
    // Bound to the window, so that the sheet follows its bottom edge as it shrinks.
    height: parent ? Math.min(implicitHeight, parent.height) : implicitHeight
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    background: Item {}
    Overlay.modal: Rectangle { color: "#8a000000" }
    onClosed: finished(result)
    // It holds the keyboard while it shows: Esc and Tab reach it.
    onOpened: if (!sheet.activeFocus) sheet.forceActiveFocus()

    contentItem: NopaySheetFrame {
        objectName: "nopay-sheet"
        tall: sheet.tall
        scrolls: sheet.scrolls
        screenHeight: sheet.parent ? sheet.parent.height : 0
        source: sheet.content
        sourceProperties: Object.assign({}, sheet.contentProperties, { sheet: sheet })
        onDraggedDown: sheet.close()
    }
}
