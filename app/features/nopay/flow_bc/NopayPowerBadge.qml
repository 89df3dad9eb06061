import QtQuick
import Tolvan.Widgets

// A round badge with a white icon on a dark blue radial gradient.
Rectangle {
    id: badge
    property string icon: "power"
    implicitWidth: 94
    implicitHeight: 94
    radius: 47
    border.width: 1.5
    border.color: "#6F93FF"
    gradient: Gradient {
        GradientStop { position: 0; color: "#24407A" }
        GradientStop { position: 1; color: "#0B1630" }
    }
    KitIcon { anchors.centerIn: parent; name: badge.icon; size: 40; color: Theme.white }
}
