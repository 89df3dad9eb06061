import QtQuick
import Tolvan.Widgets

// A whole turn, over and over, while `active` holds and the window is on
// screen: an endless clock left running while nothing is seen keeps the
// program drawing frames that change nothing.
RotationAnimator {
    property bool active: true
    from: 0
    to: 360
    loops: Animation.Infinite
    running: active && Motion.live
}
