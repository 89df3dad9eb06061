import QtQuick
import Tolvan.Widgets

Rectangle {
    color: "#0a1220"
    Column {
        TvFocusable {
            objectName: "inertAutofocus"
            width: 100; height: 40
            autofocus: true
        }
        TvFocusable {
            objectName: "autofocusArea"
            width: 100; height: 40
            autofocus: true
            callback: function() {}
        }
    }
}
