import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The kit's progress bar on a dark page: a slim accent bar on a dark track
// (the default style draws a tall bar on a white strip); unknown progress
// sweeps a third of the track across while it shows.
ProgressBar {
    id: control
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 6
        radius: 3
        color: Theme.navyBorder
    }
    contentItem: Item {
        implicitWidth: 200
        implicitHeight: 6
        clip: true
        Rectangle {
            visible: !control.indeterminate
            width: parent.width * control.visualPosition
            height: parent.height
            radius: 3
            color: Theme.accentBlue
        }
        Rectangle {
            id: sweep
            visible: control.indeterminate
            width: parent.width / 3
            height: parent.height
            radius: 3
            color: Theme.accentBlue
            EndlessRun on x {
                active: control.indeterminate && control.visible
                from: -sweep.width
                to: control.availableWidth
                duration: 1400
            }
        }
    }
}
