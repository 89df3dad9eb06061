import QtQuick
import Tolvan.Widgets

// A number run from `from` to `to` over and over, while `active` holds and
// the window is on screen (see EndlessTurn).
NumberAnimation {
    property bool active: true
    loops: Animation.Infinite
    running: active && Motion.live
}
