import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// Where only crypto payment works: a note, with a pay-once action when given.
Rectangle {
    id: note
    property var payOnceCallback: null

    objectName: "crypto-only-note"
    implicitHeight: content.implicitHeight + 24
    radius: 14
    color: "#14f7931a"
    border.width: 1
    border.color: "#55f7931a"
    Accessible.role: Accessible.Grouping
    Accessible.name: I18n.t("crypto_only_note_title")

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                objectName: "crypto-only-badge"
                implicitWidth: 40
                implicitHeight: 40
                radius: 10
                rotation: -12
                color: "#f7931a"
                Text {
                    anchors.centerIn: parent
                    text: "B"
                    color: Theme.white
                    font.pixelSize: 22
                    font.bold: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("crypto_only_note_title")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: 700
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("crypto_only_note_text")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
        }
        TvFocusRing {
            objectName: "crypto-only-pay-once"
            visible: typeof note.payOnceCallback === "function"
            Layout.fillWidth: true
            implicitHeight: 40
            radius: 10
            KitButton {
                anchors.fill: parent
                callback: note.payOnceCallback
                background: Rectangle {
                    radius: 10
                    color: "#26ffffff"
                }
                contentItem: Text {
                    text: I18n.t("crypto_only_pay_once") + "  \u2197"
                    textFormat: Text.PlainText
                    color: Theme.white
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: 600
                }
            }
        }
    }
}
