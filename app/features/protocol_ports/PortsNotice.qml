import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets

// A tinted card with an icon, a title and an optional body, reported once seen.
Rectangle {
    id: notice
    property string icon: "i"
    property string title: ""
    property string body: ""
    property string tone: "softText"
    property string reason: "protocol_ports_notice"
    property bool softIsWarning: true
    property real progress: -1
    property bool spinner: false
    PortsTones { id: tones }
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 28
    radius: 16
    color: Qt.rgba(tones.of(tone).r, tones.of(tone).g, tones.of(tone).b, 0.12)
    border.color: Qt.rgba(tones.of(tone).r, tones.of(tone).g, tones.of(tone).b, 0.45)
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            Text { visible: !notice.spinner; text: notice.icon; color: tones.of(notice.tone); font.pixelSize: 16 }
            PortsTag { visible: notice.spinner; busy: true; tone: notice.tone }
            Text {
                Layout.fillWidth: true
                text: notice.title
                color: "white"
                font.family: "Raleway"
                font.bold: true
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
        }
        Text {
            Layout.fillWidth: true
            visible: notice.body.length > 0
            text: notice.body
            color: tones.softText
            font.family: "Raleway"
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Rectangle {
            visible: notice.progress >= 0
            Layout.fillWidth: true
            implicitHeight: 4
            radius: 2
            color: tones.surface
            Rectangle {
                width: parent.width * Math.max(0, notice.progress)
                height: parent.height
                radius: 2
                color: tones.of(notice.tone)
            }
        }
    }
    NoticeImpression {
        target: notice
        enabled: notice.visible && notice.title.length > 0
        reason: notice.reason
        severity: tones.severity(notice.tone, notice.softIsWarning)
        presentation: "banner"
        identity: [notice.title, notice.body]
    }
}
