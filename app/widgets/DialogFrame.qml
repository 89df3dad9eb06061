import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The modal frame of the kit's dialogs: rounded, outlined, dark, 24 pixels
// from the window's edges. `finished` carries true, false, or undefined
// when the dialog was dismissed without a choice.
Popup {
    id: dialog
    property var result: undefined
    signal finished(var result)

    function choose(value) {
        dialog.result = value
        dialog.close()
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width - 48 : 320, 480)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? Math.max(24, (parent.height - height) / 2) : 0
    padding: 24
    background: Rectangle {
        radius: 20
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.outline
    }
    Overlay.modal: Rectangle { color: "#99000000" }
    onClosed: finished(result)
    // It holds the keyboard while it shows, even opened from a control that
    // never held the focus: Esc and Tab reach it.
    onOpened: if (!dialog.activeFocus) dialog.forceActiveFocus()
}
