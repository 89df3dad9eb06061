import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// A wheel of values that the keyboard turns too: a Tab stop named `label`
// and the value it shows, wearing the kit's focus ring; Up and Down step it.
// The stop is this item rather than the Tumbler: Qt gives a control its
// type's role once a screen reader turns accessibility on.
Item {
    id: wheel
    property string label
    property string valueText
    property alias model: tumbler.model
    property alias currentIndex: tumbler.currentIndex
    property alias delegate: tumbler.delegate
    property alias visibleItemCount: tumbler.visibleItemCount
    readonly property alias currentItem: tumbler.currentItem

    function step(by) {
        if (tumbler.count > 0) tumbler.currentIndex = (tumbler.currentIndex + by + tumbler.count) % tumbler.count
    }

    implicitWidth: tumbler.implicitWidth
    implicitHeight: tumbler.implicitHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.SpinBox
    Accessible.name: label + (valueText.length > 0 ? ", " + valueText : "")
    Accessible.focusable: true
    Keys.onUpPressed: wheel.step(-1)
    Keys.onDownPressed: wheel.step(1)

    Tumbler {
        id: tumbler
        anchors.fill: parent
        focusPolicy: Qt.NoFocus
        activeFocusOnTab: false
        Accessible.ignored: true
    }
    TvFocusDecoration {
        anchors.fill: parent
        z: 1
        radius: 12
        visible: wheel.activeFocus
    }
}
