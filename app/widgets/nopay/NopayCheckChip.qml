import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// One check's chip: a pill tinted in its state's colour with the check's
// name and its mark (`look` from the trial's chip rules).
Rectangle {
    id: chip
    property var look: ({ label: "", color: "#8fa6d1", mark: "", dimmed: false, tooltip: "" })
    readonly property color tone: look.color

    implicitWidth: row.implicitWidth + 20
    implicitHeight: 28
    radius: 14
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.10)
    border.width: 1
    border.color: Qt.rgba(tone.r, tone.g, tone.b, 0.30)
    Accessible.name: look.tooltip !== "" ? look.tooltip : look.label
    KitToolTip {
        visible: look.tooltip !== "" && hover.hovered
        text: look.tooltip
    }
    HoverHandler { id: hover }

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Text {
            objectName: "nopay-chip-label"
            text: chip.look.label
            textFormat: Text.PlainText
            color: chip.look.dimmed ? chip.tone : "#e8eefc"
            // Dimmer than the live chips, still at 4.5:1 on the card.
            opacity: chip.look.dimmed ? 0.9 : 1
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        KitIcon {
            objectName: "nopay-chip-mark"
            visible: chip.look.mark === "check" || chip.look.mark === "cross" || chip.look.mark === "help"
            name: chip.look.mark === "check" ? "check" : (chip.look.mark === "cross" ? "close" : "help_outline")
            size: 14
            color: chip.tone
        }
        NopaySpinner {
            objectName: "nopay-chip-spinner"
            visible: chip.look.mark === "spinner"
            size: 12
            color: chip.tone
        }
    }
}
