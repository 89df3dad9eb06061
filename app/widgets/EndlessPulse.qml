import QtQuick
import Tolvan.Widgets

// A value that fades from `high` to `low` and back over and over, while
// `active` holds and the window is on screen (see EndlessTurn).
SequentialAnimation {
    id: pulse
    property bool active: true
    property real high: 1
    property real low: 0.5
    property int halfDuration: 700
    loops: Animation.Infinite
    running: active && Motion.live
    NumberAnimation { from: pulse.high; to: pulse.low; duration: pulse.halfDuration }
    NumberAnimation { from: pulse.low; to: pulse.high; duration: pulse.halfDuration }
}
