import QtQuick
import Tolvan.Widgets

// A window with a navigator's host and the app's snack bar.
Item {
    Item {
        objectName: "routesHost"
        anchors.fill: parent
    }
    AppSnackBar {}
}
