import QtQuick
import QtQuick.Layouts

// A 78-pixel disc tinted with `tint`, with `sign` on it: red and green signs
// take the tint, others are violet.
Rectangle {
    property string sign: ""
    property color tint: "#4265E8"
    Layout.alignment: Qt.AlignHCenter
    implicitWidth: 78
    implicitHeight: 78
    radius: 39
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.18)
    Text {
        anchors.centerIn: parent
        text: parent.sign
        font.pixelSize: 34
        color: Qt.colorEqual(parent.tint, "#F44336") || Qt.colorEqual(parent.tint, "#4CAF50")
               ? parent.tint : "#AF8ADF"
    }
}
