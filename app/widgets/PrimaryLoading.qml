import QtQuick
import Tolvan.Widgets

// The loading indicator: a ring of fading dots turning in the muted blue.
Item {
    id: loading
    property real size: 40
    readonly property int dots: 8
    property real phase: 0

    width: size
    height: size

    EndlessRun on phase {
        from: 0
        to: loading.dots
        duration: 1000
        active: loading.visible
    }
    Repeater {
        model: loading.dots
        Rectangle {
            readonly property real angle: index / loading.dots * 2 * Math.PI
            readonly property real dot: loading.size * 0.2
            width: dot
            height: dot
            radius: dot / 2
            color: Theme.mutedBlue
            x: loading.size / 2 + Math.cos(angle) * (loading.size - dot) / 2 - dot / 2
            y: loading.size / 2 + Math.sin(angle) * (loading.size - dot) / 2 - dot / 2
            // Each dot is brightest as the phase passes it, then fades.
            opacity: 0.2 + 0.8 * (((index - Math.floor(loading.phase)) % loading.dots + loading.dots) % loading.dots) / loading.dots
            scale: 0.6 + 0.4 * opacity
        }
    }
}
