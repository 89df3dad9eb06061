import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// One tappable line under a free location: the trial while one is offered,
// else the shared plan (with its price when it may be shown).
Rectangle {
    id: strip
    objectName: "freeHomeUpgradeStrip"
    property var tapped: null
    property var limits: ({})
    property string sharedMonth: ""
    property bool hasTrialOffer: false
    implicitHeight: 40
    radius: 12
    color: "#1a78d6a2"
    border.color: "#78d6a2"

    Text {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: strip.hasTrialOffer ? I18n.t("free_home_strip_trial")
              : strip.sharedMonth.length > 0
                ? I18n.t("free_upsell_shared_month", {"price": strip.sharedMonth})
                : I18n.t("free_home_strip_shared")
        textFormat: Text.PlainText
        color: "#78d6a2"
        font.family: Theme.fontFamily
        font.pixelSize: 13
        font.bold: true
    }
    TvFocusable {
        anchors.fill: parent
        radius: 12
        label: I18n.t("free_home_strip_shared")
        callback: strip.tapped
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: if (strip.tapped) strip.tapped()
    }
}
