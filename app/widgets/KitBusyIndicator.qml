import QtQuick
import QtQuick.Controls
import Tolvan.Widgets

// The kit's busy indicator: light on the dark pages and the accent buttons
// (the default style draws it in the palette's text colour, dark here).
BusyIndicator {
    palette.text: Theme.white
}
