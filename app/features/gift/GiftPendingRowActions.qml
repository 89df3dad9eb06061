import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Pay and delete of an unpaid gift's row, side by side; busy disables both.
RowLayout {
    id: actions
    property int giftId: 0
    property var payAction: null
    property var deleteAction: null
    property bool busy: false
    Layout.fillWidth: true
    spacing: 8
    Rectangle {
        objectName: "gift-row-pay-" + actions.giftId
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 36
        radius: 10
        color: "#4265E8"
        opacity: actions.busy ? 0.45 : 1
        MouseArea { anchors.fill: parent; enabled: !actions.busy; onClicked: actions.payAction() }
        Text {
            anchors.centerIn: parent
            text: I18n.t("gift_pay_button")
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.bold: true
        }
    }
    Rectangle {
        objectName: "gift-row-delete-" + actions.giftId
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 36
        radius: 10
        color: "transparent"
        border.width: 1
        border.color: "#E57373"
        opacity: actions.busy ? 0.45 : 1
        MouseArea { anchors.fill: parent; enabled: !actions.busy; onClicked: actions.deleteAction() }
        Text {
            anchors.centerIn: parent
            text: I18n.t("gift_delete_button")
            color: "#E57373"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.bold: true
        }
    }
}
