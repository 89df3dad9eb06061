import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// A selectable card: icon (or `leading` in its place), bold title with an
// optional badge, subtitle and a radio mark. A tap anywhere calls onTap.
AbstractButton {
    id: card
    property string iconName
    property string cardTitle
    property string subtitle
    property bool selected: false
    property Component leading: null
    property string badge: ""
    property var onTap: null

    implicitWidth: parent ? parent.width : 360
    implicitHeight: Math.max(72, row.implicitHeight + 28)
    // The icon, texts and mark stand inside the card's outline.
    padding: 14
    Accessible.role: Accessible.Button
    Accessible.name: cardTitle
    Accessible.checkable: true
    Accessible.checked: selected
    onClicked: if (typeof onTap === "function") onTap()
    // The kit's ring while the keyboard is on it.
    TvFocusDecoration {
        anchors.fill: parent
        z: 1
        radius: 18
        visible: card.visualFocus
    }

    background: Rectangle {
        radius: 18
        color: card.selected ? "#1f4F7BFF" : "#0E192D"
        border.width: card.selected ? 1.6 : 1
        border.color: card.selected ? "#4F7BFF" : "#1C2E4E"
        Behavior on color { ColorAnimation { duration: 200 } }
        Behavior on border.color { ColorAnimation { duration: 200 } }
    }
    contentItem: RowLayout {
        id: row
        spacing: 12
        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 40
            implicitHeight: 40
            radius: 12
            color: "#14213b"
            Loader {
                anchors.centerIn: parent
                sourceComponent: card.leading
                active: card.leading !== null
            }
            KitIcon {
                anchors.centerIn: parent
                visible: card.leading === null
                name: card.iconName
                size: 20
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Text {
                    objectName: card.objectName + "-title"
                    width: Math.min(implicitWidth, parent.width)
                    text: card.cardTitle
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                NopayBadge {
                    objectName: card.objectName + "-badge"
                    visible: card.badge !== ""
                    text: card.badge
                }
            }
            Text {
                objectName: card.objectName + "-sub"
                Layout.fillWidth: true
                visible: text !== ""
                text: card.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
        // The radio mark: filled with a check when selected, else a ring.
        Rectangle {
            objectName: card.objectName + "-mark"
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: 20
            implicitHeight: 20
            radius: 10
            color: card.selected ? "#4F7BFF" : "transparent"
            border.width: card.selected ? 0 : 1.5
            border.color: "#5A6B8C"
            KitIcon { anchors.centerIn: parent; visible: card.selected; name: "check"; size: 12 }
        }
    }
}
