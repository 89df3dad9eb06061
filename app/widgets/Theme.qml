pragma Singleton
import QtQuick
import Tolvan.Widgets

// Colours and fonts shared by the kit's components.
QtObject {
    readonly property string fontFamily: "Raleway"
    readonly property color pageBase: "#0a1220"
    readonly property color white: "#ffffff"
    readonly property color muted: "#8c97b4"
    readonly property color mutedBlue: "#304281"
    readonly property color accentBlue: "#4265e8"
    readonly property color accentLight: "#8fa9ff"
    readonly property color navy: "#16213b"
    readonly property color navyBorder: "#2a3756"
    readonly property color dialogBackground: "#121b2e"
    readonly property color outline: "#24304a"
    readonly property color danger: "#d64545"
    readonly property color redAccent: "#ff5252"
    readonly property color materialRed: "#f44336"
    readonly property color focusRing: "#8fb0ff"
    readonly property color focusGlow: "#668fb0ff"
    readonly property color badge: "#7b4ee8"
    readonly property color gradientStart: "#2f5bea"
    readonly property color gradientEnd: "#3f6fe0"
    readonly property color lip: "#1c3287"
    // The room above a section's heading in a page's column.
    readonly property int sectionSpacing: 28
}
