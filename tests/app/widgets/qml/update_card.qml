import QtQuick
import Tolvan.Widgets

Rectangle {
    width: 420
    height: 760
    color: "#101522"
    UpdateStatusCard {
        anchors.centerIn: parent
        width: 400
        model: cardModel
    }
}
