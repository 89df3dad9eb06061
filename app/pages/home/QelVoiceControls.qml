import QtQuick
import QtQuick.Controls
import Tolvan.Widgets
import Tolvan.Pages

// The voice buttons beside the assistant's input: dictate or stop, and read,
// pause or resume the last reply. The panel sets the inputs and takes the
// dictated text from `transcript`.
Row {
    id: controls
    objectName: "qelVoiceControls"
    property string replyText: ""
    property bool canStart: false
    property bool busy: false
    signal transcript(string text)
    spacing: 4

    QelVoiceControlsState {
        id: voice
        replyText: controls.replyText
        enabled: controls.enabled
        canStart: controls.canStart
        busy: controls.busy
        onTranscript: function(text) { controls.transcript(text) }
    }

    component Face: Item {
        id: face
        property string kind
        property color tint
        width: 20; height: 20
        // The progress ring: 20 by 20 with a stroke of 2.
        Rectangle {
            anchors.fill: parent
            visible: face.kind === "ring"
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: face.tint
            Rectangle {
                width: 8; height: 8
                color: Theme.pageBase
                anchors.top: parent.top
                anchors.right: parent.right
            }
            EndlessTurn on rotation {
                duration: 900
                active: face.kind === "ring"
            }
        }
        Rectangle {  // microphone
            visible: face.kind === "mic"
            anchors.centerIn: parent
            width: 8; height: 14; radius: 4
            color: face.tint
        }
        Rectangle {  // stop sign
            visible: face.kind === "stop"
            anchors.centerIn: parent
            width: 12; height: 12; radius: 2
            color: face.tint
        }
        Row {  // pause sign
            visible: face.kind === "pause"
            anchors.centerIn: parent
            spacing: 4
            Rectangle { width: 4; height: 14; color: face.tint }
            Rectangle { width: 4; height: 14; color: face.tint }
        }
        Text {  // play sign and speaker
            visible: face.kind === "play" || face.kind === "speaker"
            anchors.centerIn: parent
            text: face.kind === "play" ? "\u25B6" : "\u25C0)"
            textFormat: Text.PlainText
            color: face.tint
            font.pixelSize: 14
        }
    }

    component VoiceButton: ToolButton {
        id: button
        property string tip
        property string kind
        property color tint
        width: 40; height: 40
        Accessible.name: tip
        KitToolTip {
            visible: button.hovered && tip.length > 0
            text: tip
        }
        contentItem: Item {
            Face { anchors.centerIn: parent; kind: button.kind; tint: button.tint }
        }
        background: Rectangle { radius: 20; color: button.hovered && button.enabled ? "#1fffffff" : "transparent" }
        TvFocusDecoration {
            objectName: "qelVoiceDecoration"
            anchors.fill: parent
            z: 1
            radius: 20
            visible: button.visualFocus
        }
    }

    VoiceButton {
        objectName: "qelVoiceDictate"
        tip: voice.dictateTooltip
        kind: voice.dictateFace
        tint: voice.dictateColor
        enabled: voice.dictateEnabled
        onClicked: voice.pressDictate()
    }
    VoiceButton {
        objectName: "qelVoiceRead"
        tip: voice.readTooltip
        kind: voice.readFace
        tint: voice.readColor
        enabled: voice.readEnabled
        onClicked: voice.pressRead()
    }
}
