import QtQuick
import Tolvan.Widgets

// The gear designs' status switch at the top right: a pill (gearA), a glowing
// word (gearB) or "VPN", the mini switch and ON/OFF (gearC). A tap runs the
// power button when the home page allows it.
Item {
    id: gear
    objectName: "vpnGearStatus"
    property string phase: "off"
    property string design: "gearC"
    property bool tappable: false
    signal tapped()

    readonly property bool busy: phase === "connecting" || phase === "disconnecting"
    readonly property color tone: StatusTexts.gearColor(phase)
    readonly property string word: StatusTexts.gearWord(phase)
    readonly property real spacing: StatusTexts.gearLetterSpacing(design)
    readonly property bool pressed: area.pressed && gear.tappable

    implicitWidth: Math.max(44, body.implicitWidth + 16)
    implicitHeight: Math.max(44, body.implicitHeight + 8)

    Accessible.role: Accessible.Button
    Accessible.name: word
    Accessible.description: I18n.t(phase === "on" ? "tv_disconnect" : "tv_connect")
    Accessible.ignored: false

    Rectangle {
        anchors.centerIn: parent
        width: body.implicitWidth + 16
        height: body.implicitHeight + 8
        radius: 14
        color: Qt.rgba(gear.tone.r, gear.tone.g, gear.tone.b, gear.pressed ? 0.16 : 0)
        scale: gear.pressed ? 0.94 : 1
        Behavior on color { ColorAnimation { duration: 120 } }
        Behavior on scale { NumberAnimation { duration: 120 } }

        Item {
            id: body
            anchors.centerIn: parent
            implicitWidth: gear.design === "gearA" ? pill.implicitWidth
                           : gear.design === "gearB" ? glowRow.implicitWidth : switchRow.implicitWidth
            implicitHeight: gear.design === "gearA" ? pill.implicitHeight
                            : gear.design === "gearB" ? glowRow.implicitHeight : switchRow.implicitHeight

            Rectangle {
                id: pill
                visible: gear.design === "gearA"
                anchors.centerIn: parent
                implicitWidth: pillRow.implicitWidth + 22
                implicitHeight: 26
                width: implicitWidth
                height: implicitHeight
                radius: 13
                color: Qt.rgba(gear.tone.r, gear.tone.g, gear.tone.b, 0.15)
                border.color: Qt.rgba(gear.tone.r, gear.tone.g, gear.tone.b, 0.55)
                Behavior on color { ColorAnimation { duration: 250 } }
                Behavior on width { NumberAnimation { duration: 250 } }
                Row {
                    id: pillRow
                    anchors.centerIn: parent
                    spacing: 7
                    Loader {
                        anchors.verticalCenter: parent.verticalCenter
                        sourceComponent: gear.busy ? spinner11 : dot7
                    }
                    GearText {
                        text: gear.word
                        font.letterSpacing: gear.spacing
                        size: 12
                        color: gear.tone
                    }
                }
            }
            Row {
                id: glowRow
                visible: gear.design === "gearB"
                anchors.centerIn: parent
                spacing: 9
                Loader {
                    anchors.verticalCenter: parent.verticalCenter
                    sourceComponent: gear.busy ? spinner11 : dot8
                }
                Item {
                    implicitWidth: glowWord.implicitWidth
                    implicitHeight: glowWord.implicitHeight
                    // The glow: the word again, wider and faint, behind it.
                    Repeater {
                        model: 2
                        GearText {
                            required property int index
                            text: gear.word
                            font.letterSpacing: gear.spacing
                            size: 12.5
                            color: Qt.rgba(gear.tone.r, gear.tone.g, gear.tone.b,
                                           (gear.phase === "on" ? 0.65 : 0.3) * 0.35)
                            scale: 1.06 + 0.06 * index
                        }
                    }
                    GearText {
                        id: glowWord
                        text: gear.word
                        font.letterSpacing: gear.spacing
                        size: 12.5
                        color: gear.tone
                    }
                }
            }
            Row {
                id: switchRow
                visible: gear.design !== "gearA" && gear.design !== "gearB"
                anchors.centerIn: parent
                spacing: 8
                GearText {
                    objectName: "gearVpnWord"
                    font.letterSpacing: gear.spacing
                    anchors.verticalCenter: parent.verticalCenter
                    text: "VPN"
                    size: 11.5
                    color: Qt.rgba(0xB4 / 255, 0xC4 / 255, 0xE4 / 255, 0.85)
                }
                MiniSwitch {
                    objectName: "gearMiniSwitch"
                    anchors.verticalCenter: parent.verticalCenter
                    phase: gear.phase
                    color: gear.tone
                }
                GearText {
                    objectName: "gearStateWord"
                    font.letterSpacing: gear.spacing
                    anchors.verticalCenter: parent.verticalCenter
                    text: StatusTexts.gearStateWord(gear.phase)
                    size: 12
                    color: gear.tone
                }
            }
        }
    }

    Component { id: spinner11; StatusSpinner { size: 11; color: gear.tone } }
    Component { id: dot7; StatusDot { size: 7; color: gear.tone } }
    Component { id: dot8; StatusDot { size: 8; color: gear.tone } }

    component GearText: Text {
        property real size: 12
        textFormat: Text.PlainText
        font.family: "Raleway"
        font.bold: true
        font.pixelSize: size
        lineHeight: 1.1
        maximumLineCount: 1
    }

    KitTapArea {
        id: area
        anchors.fill: parent
        radius: height / 2
        label: gear.word
        enabled: gear.tappable
        onClicked: gear.tapped()
    }
}
