import QtQuick

// A disc of the colour with a soft glow of it at 45 % (rings standing in for the blur).
Item {
    id: dot
    property color color: "white"
    property real size: 10
    implicitWidth: size
    implicitHeight: size

    Repeater {
        model: 3
        Rectangle {
            required property int index
            anchors.centerIn: parent
            width: dot.size + (index + 1) * 5
            height: width
            radius: width / 2
            color: Qt.rgba(dot.color.r, dot.color.g, dot.color.b, 0.45 * 0.3 / (index + 1))
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: dot.color
    }
}
