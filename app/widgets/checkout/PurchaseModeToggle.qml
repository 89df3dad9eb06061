import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One-time or automatically renewed purchase. A locked recurring tab still
// calls its callback, so that the page can explain why.
RowLayout {
    id: toggle
    property string oneTimeLabel
    property string recurringLabel
    property bool recurringSelected: false
    property var oneTimeCallback: null
    property var recurringCallback: null
    property bool recurringLocked: false
    property string recurringKey: "purchase-mode-recurring"

    objectName: "purchase-mode-toggle"
    spacing: 8

    component ModeTab: TvFocusRing {
        id: tab
        property string label
        property bool selected: false
        property bool locked: false
        property var action: null
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 44
        radius: 12
        opacity: locked ? 0.5 : 1
        KitButton {
            anchors.fill: parent
            objectName: "tabControl"
            callback: tab.action
            Accessible.name: tab.label
            Accessible.checked: tab.selected
            background: Rectangle {
                radius: 12
                color: tab.selected ? Theme.accentBlue : "#0fffffff"
                border.width: 1
                border.color: tab.selected ? Theme.accentBlue : Theme.navyBorder
            }
            contentItem: RowLayout {
                spacing: 6
                Item { Layout.fillWidth: true }
                Text {
                    Layout.maximumWidth: tab.width - (tab.locked ? 44 : 20)
                    text: tab.label
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: tab.selected ? "#ffffff" : Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: 600
                }
                Text {
                    objectName: "purchase-mode-lock"
                    visible: tab.locked
                    text: "\u25a3"
                    color: Theme.muted
                    font.pixelSize: 12
                }
                Item { Layout.fillWidth: true }
            }
        }
    }

    ModeTab {
        objectName: "purchase-mode-one-time"
        label: toggle.oneTimeLabel
        selected: !(toggle.recurringSelected && !toggle.recurringLocked)
        action: typeof toggle.oneTimeCallback === "function" ? function() { toggle.oneTimeCallback() } : null
    }
    ModeTab {
        objectName: toggle.recurringKey
        label: toggle.recurringLabel
        selected: toggle.recurringSelected && !toggle.recurringLocked
        locked: toggle.recurringLocked
        action: typeof toggle.recurringCallback === "function" ? function() { toggle.recurringCallback() } : null
    }
}
