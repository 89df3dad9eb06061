import QtQuick
import Tolvan.Widgets

// One route of the navigator: its page slides in from the right, or, for a
// translucent route, fades in over a blurred copy of the route below. The
// current route holds the keyboard's focus; Esc, Alt+Left and Back that its
// page leaves alone go back as its back control does.
FocusScope {
    id: frame
    objectName: "navigatorRoute"
    anchors.fill: parent
    focus: current

    property bool translucent: false
    property bool animated: true
    property Item backdrop: null
    // Set by the navigator: an opaque route lies above this one.
    property bool covered: false
    property bool current: true
    readonly property alias content: content
    // The page shown; it fills the route.
    property Item page: null
    onPageChanged: if (page) page.anchors.fill = content

    enabled: current
    Keys.onPressed: (event) => {
        const mods = event.modifiers & ~Qt.KeypadModifier
        const escape = event.key === Qt.Key_Escape && mods === Qt.NoModifier
        const back = event.key === Qt.Key_Back
            || (event.key === Qt.Key_Left && mods === Qt.AltModifier)
        if (!frame.current || navigator.depth < 2 || !(escape || back)) return
        event.accepted = true
        if (back) navigator.keyBack()
        else navigator.pop()
    }
    // A covered route stays drawn until the route above has slid in.
    visible: !covered || stayDrawn.running
    onCoveredChanged: if (covered) stayDrawn.restart()
    Timer {
        id: stayDrawn
        interval: 300
    }

    // Clicks the page leaves alone stop here instead of reaching the routes
    // below. It is no control: screen readers and diagnostics skip it.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        Accessible.ignored: true
        onWheel: (wheel) => wheel.accepted = true
    }

    // The route below, blurred.
    BackdropBlur {
        anchors.fill: parent
        sigma: frame.translucent ? 20 : 0
        sourceItem: frame.translucent ? frame.backdrop : null
    }
    Rectangle {
        anchors.fill: parent
        visible: frame.translucent
        color: Qt.rgba(0x42 / 255, 0x65 / 255, 0xe8 / 255, 0.01)
    }

    Item {
        id: content
        width: parent.width
        height: parent.height
    }

    NumberAnimation {
        id: slide
        target: content
        property: "x"
        from: frame.width
        to: 0
        duration: 250
        easing.type: Easing.OutCubic
    }
    NumberAnimation {
        id: fade
        target: frame
        property: "opacity"
        from: 0
        to: 1
        duration: 300
        easing.type: Easing.InOutQuad
    }

    Component.onCompleted: {
        if (!animated) return
        if (translucent) fade.start()
        else slide.start()
    }
}
