import QtQuick
import QtQml
import QtQuick.Layouts
import Tolvan.Widgets

// The one-line form of the down-exits card, under another home card.
Rectangle {
    id: strip
    objectName: "split-exit-strip"
    property var texts: ({})
    property var open: null
    property var dismiss: null

    implicitWidth: 420
    implicitHeight: row.implicitHeight + 12
    radius: 10
    color: Qt.alpha("#ffb86b", 0.10)

    TvFocusRing {
        anchors.fill: parent
        radius: strip.radius
        MouseArea {
            anchors.fill: parent
            onClicked: if (strip.open) strip.open()
        }
    }
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 4
        spacing: 8
        Text { text: "↪"; color: "#ffb86b"; font.pixelSize: 16 }
        Text {
            objectName: "split-exit-strip-title"
            Layout.fillWidth: true
            text: strip.texts.stripTitle || ""
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        Text {
            text: I18n.t("split_exit_card_button")
            color: "#ffb86b"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.bold: true
        }
        CardCloseButton {
            key: "split-exit-dismiss"
            size: 28
            callback: strip.dismiss
        }
    }
    Instantiator {
        model: strip.visible && strip.texts.notices ? strip.texts.notices : []
        delegate: NoticeImpression {
            required property var modelData
            objectName: modelData.key
            target: strip
            reason: "split_exit_unavailable"
            severity: "warning"
            presentation: "banner"
            serviceId: modelData.serviceId
            identity: [modelData.identity]
        }
    }
}
