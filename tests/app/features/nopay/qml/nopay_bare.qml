import QtQuick
import Tolvan.Widgets

// A page without the window's snack bar.
PrimaryBackground {
    objectName: "barePage"
    kind: BgType.Simple
}
