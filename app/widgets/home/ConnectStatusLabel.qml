import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// The connect status label: A one status line, B a status line over the
// action button, C a card with the connected time; off draws nothing.
Item {
    id: label
    objectName: "connectStatusLabel"
    property string variant: "b"
    property string phase: "off"
    property string location: ""
    property bool hasAction: false
    property bool showStatusLine: true
    property bool darkStatusColor: true
    signal action()

    readonly property alias state_: labelState
    visible: variant !== "off"
    implicitWidth: variant === "a" ? lineA.implicitWidth : variant === "b" ? columnB.implicitWidth
                   : variant === "c" ? card.implicitWidth : 0
    implicitHeight: variant === "a" ? lineA.implicitHeight : variant === "b" ? columnB.implicitHeight
                    : variant === "c" ? card.implicitHeight : 0

    ConnectStatusLabelState {
        id: labelState
        variant: label.variant
        phase: label.phase
        location: label.location
        hasAction: label.hasAction
        darkStatusColor: label.darkStatusColor
    }

    component LabelText: Text {
        textFormat: Text.PlainText
        font.family: "Raleway"
        font.pixelSize: 16
        font.weight: Font.DemiBold
        lineHeight: 1.25
    }

    component ActionButton: Rectangle {
        id: button
        property bool danger: false
        readonly property bool busy: label.phase === "connecting" || label.phase === "disconnecting"
        implicitWidth: Math.max(220, buttonText.implicitWidth + 56)
        implicitHeight: 56
        radius: height / 2
        readonly property color outline: danger ? labelState.dangerOutline : labelState.plainOutline
        color: danger ? labelState.dangerFill : labelState.plainFill
        border.width: outline.a > 0 ? 1.5 : 0
        border.color: outline
        Behavior on color { ColorAnimation { duration: 200 } }
        Accessible.role: Accessible.Button
        Accessible.name: labelState.buttonText
        Text {
            id: buttonText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 56)
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            text: labelState.buttonText
            textFormat: Text.PlainText
            color: button.danger ? labelState.dangerTextColor : labelState.plainTextColor
            font.family: "Raleway"
            font.pixelSize: 18
            font.bold: true
        }
        MouseArea {
            anchors.fill: parent
            enabled: labelState.buttonEnabled
            onClicked: label.action()
        }
    }

    Row {
        id: lineA
        objectName: "connectLabelA"
        visible: label.variant === "a"
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        leftPadding: 8
        rightPadding: 8
        topPadding: 4
        bottomPadding: 4
        Accessible.role: Accessible.StaticText
        Accessible.name: labelState.lineText
        StatusDot { anchors.verticalCenter: parent.verticalCenter; size: 12; color: labelState.phaseColor }
        LabelText {
            objectName: "connectLabelAText"
            width: Math.min(implicitWidth, Math.max(label.width - 38, 0))
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            text: labelState.lineText
            color: labelState.phaseColor
        }
    }

    Column {
        id: columnB
        visible: label.variant === "b"
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 12
        Row {
            objectName: "connectLabelBLine"
            visible: label.showStatusLine
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 10
            Accessible.role: Accessible.StaticText
            Accessible.name: labelState.statusLineText
            StatusDot { anchors.verticalCenter: parent.verticalCenter; size: 12; color: labelState.statusLineColor }
            LabelText {
                text: labelState.statusLineText
                color: labelState.statusLineColor
                font.pixelSize: 17
            }
        }
        ActionButton {
            objectName: "connectLabelBButton"
            anchors.horizontalCenter: parent.horizontalCenter
            danger: true
        }
    }

    Rectangle {
        id: card
        objectName: "connectLabelCard"
        visible: label.variant === "c"
        anchors.horizontalCenter: parent.horizontalCenter
        implicitWidth: Math.min(342, Math.max(label.width, 260))
        implicitHeight: cardColumn.implicitHeight + 32
        width: implicitWidth
        height: implicitHeight
        radius: 20
        color: labelState.cardColor
        border.width: 1.5
        border.color: labelState.phaseColor
        Column {
            id: cardColumn
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 14
            Row {
                spacing: 14
                Accessible.role: Accessible.StaticText
                Accessible.name: labelState.cardTitle + ". " + labelState.cardSubtitle
                Rectangle {
                    width: 48
                    height: 48
                    radius: 24
                    color: Qt.rgba(labelState.phaseColor.r, labelState.phaseColor.g,
                                   labelState.phaseColor.b, 0.16)
                    // A shield, filled while the tunnel protects: no emoji font needed.
                    ShieldGlyph {
                        anchors.centerIn: parent
                        visible: label.phase === "on" || label.phase === "off"
                        size: 24
                        filled: label.phase === "on"
                        color: labelState.phaseColor
                    }
                    Text {
                        anchors.centerIn: parent
                        visible: label.phase !== "on" && label.phase !== "off"
                        text: "\u21BB"
                        textFormat: Text.PlainText
                        font.pixelSize: 22
                        color: labelState.phaseColor
                    }
                }
                Column {
                    spacing: 2
                    anchors.verticalCenter: parent.verticalCenter
                    width: cardColumn.width - 62
                    LabelText {
                        width: parent.width
                        elide: Text.ElideRight
                        text: labelState.cardTitle
                        color: labelState.phaseColor
                        font.pixelSize: 20
                        font.bold: true
                    }
                    LabelText {
                        objectName: "connectLabelCardSubtitle"
                        width: parent.width
                        elide: Text.ElideRight
                        text: labelState.cardSubtitle
                        color: labelState.mutedColor
                        font.weight: Font.Medium
                    }
                }
            }
            ActionButton {
                width: cardColumn.width
                danger: false
            }
        }
    }
}
