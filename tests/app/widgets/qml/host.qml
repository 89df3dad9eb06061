import QtQuick
import Tolvan.Widgets

// A page to show dialogs over.
PrimaryBackground {
    objectName: "hostPage"
    kind: BgType.Simple
}
