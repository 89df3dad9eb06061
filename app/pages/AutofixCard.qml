import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The autofix suggestion: the connect kept failing, or the tunnel carried no
// traffic. Reports itself as shown once it is on screen.
Rectangle {
    id: card
    property bool connectFailure: false
    property var open: null
    property var shown: null
    property bool compact: false
    readonly property color accent: "#6f93ff"

    implicitWidth: Math.min(420, parent ? parent.width : 420)
    implicitHeight: visible ? content.implicitHeight + (compact ? 16 : 24) : 0
    radius: 14
    color: Qt.alpha(accent, 0.10)
    border.width: 1
    border.color: Qt.alpha(accent, 0.55)
    onVisibleChanged: if (visible && shown) shown()
    // Another service's card is another card.
    onObjectNameChanged: if (visible && shown) shown()
    Component.onCompleted: if (visible && shown) shown()

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: card.compact ? 8 : 12
        spacing: 12
        KitIcon { name: "build"; size: 22; color: card.accent; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "autofix-card-title"
                Layout.fillWidth: true
                text: I18n.t(card.connectFailure ? "autofix_card_title_connect"
                                                 : "autofix_card_title_traffic")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            PrimaryTextButton {
                objectName: "autofix-card-open"
                label: I18n.t("autofix_card_button")
                implicitHeight: 36
                callback: card.open
            }
        }
    }
}
