import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The picks about to be ordered together, one row each, with remove and add.
Rectangle {
    id: card
    objectName: "order-plan-card"
    property var plan: ({})
    property var pageState
    implicitHeight: column.implicitHeight + 24
    radius: 14
    color: "#0f1b2e"
    border.color: "#4cd08a"
    border.width: 1

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        Text {
            text: card.plan.title || ""
            color: Theme.white
            font.family: Theme.fontFamily
            font.bold: true
        }
        Text {
            text: card.plan.hint || ""
            color: card.plan.adding ? "#4cd08a" : Theme.accentLight
            font.family: Theme.fontFamily
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Repeater {
            model: card.plan.rows || []
            delegate: Rectangle {
                objectName: modelData.key
                Layout.fillWidth: true
                implicitHeight: 40
                radius: 10
                color: modelData.selected ? "#1c2a48" : "transparent"
                border.color: modelData.selected ? Theme.accentBlue : "transparent"
                Behavior on color { ColorAnimation { duration: 200 } }
                KitTapArea { anchors.fill: parent; radius: 10; label: modelData.label; onClicked: card.pageState.selectPick(index) }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    spacing: 8
                    Rectangle {
                        width: 22; height: 22; radius: 11; color: Theme.accentBlue
                        Text { anchors.centerIn: parent; text: modelData.number; color: Theme.white; font.pixelSize: 12 }
                    }
                    ServicePlaceFlag { visible: modelData.flag.length === 2; flagCode: modelData.flag; title: modelData.label; size: 20 }
                    Text {
                        Layout.fillWidth: true
                        text: modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.white
                        font.family: Theme.fontFamily
                    }
                    Text { text: modelData.role; color: Theme.muted; font.pixelSize: 11 }
                    Text {
                        objectName: modelData.removeKey
                        text: "\u2715"
                        color: Theme.muted
                        KitTapArea {
                            anchors.fill: parent
                            anchors.margins: -6
                            label: I18n.t("delete") + " " + modelData.label
                            onClicked: card.pageState.removePick(index)
                        }
                    }
                }
            }
        }
        Text {
            objectName: "order-plan-add"
            visible: !!card.plan.addShown
            text: (card.plan.adding ? "\u2715 " : "+ ") + (card.plan.addLabel || "")
            color: "#4cd08a"
            font.family: Theme.fontFamily
            KitTapArea { anchors.fill: parent; label: card.plan.addLabel || ""; onClicked: card.pageState.toggleAdd() }
        }
    }
}
