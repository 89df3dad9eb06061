import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The dark input theme around a promo field: the controls inside take its
// font, light text and dark fills from here.
Control {
    id: theme
    default property alias content: holder.data
    readonly property real inputRadius: 12
    readonly property real focusedBorderWidth: 2
    readonly property real minimumButtonSize: 48

    objectName: "promo-field-theme"
    padding: 0
    font.family: Theme.fontFamily
    palette.text: "#e8ecf7"
    palette.windowText: "#e8ecf7"
    palette.buttonText: "#e8ecf7"
    palette.placeholderText: Theme.muted
    palette.base: "#14ffffff"
    palette.button: "#14ffffff"
    palette.window: Theme.dialogBackground
    palette.highlight: Theme.accentLight
    palette.mid: Theme.navyBorder

    contentItem: Item {
        id: holder
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
}
