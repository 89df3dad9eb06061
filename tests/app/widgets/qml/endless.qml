import QtQuick
import Tolvan.Widgets

Item {
    property bool on: true
    Rectangle {
        id: turned
        width: 20; height: 20
        EndlessTurn on rotation { objectName: "turn"; duration: 900; active: on }
    }
    Rectangle {
        width: 20; height: 20
        property real phase: 0
        EndlessRun on phase { objectName: "run"; from: 0; to: 1; duration: 900; active: on }
    }
    Rectangle {
        width: 20; height: 20
        EndlessPulse on opacity { objectName: "pulse"; active: on }
    }
}
