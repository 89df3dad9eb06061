import QtQuick
import Tolvan.Widgets

// The power ring at diameter `diameter`: its background, the design's piece
// under the border, the idle halo, the border (turning while busy), the
// painted art or arced text, and the centre symbol. A press runs `pressed`
// when the main action takes it; the ring is dimmed while it is not enabled.
Item {
    id: ring
    objectName: "powerRing"
    property string design: "gearC"
    property string phase: "off"
    property string ringState: "disconnect"
    property real diameter: 200
    // The diameter an animation of `diameter` heads for (its own by default).
    // The pictures are decoded for the diameter the ring last rested at and
    // scaled while it moves: decoded for the moving size, the PNGs were
    // decoded at every step, and the size it heads for moves as well while
    // the sheet's animation changes the room it fits in.
    property real restDiameter: diameter
    readonly property bool resting: diameter === restDiameter
    property real pictureDiameter
    Binding on pictureDiameter {
        when: ring.resting
        value: ring.diameter
        restoreMode: Binding.RestoreNone
    }
    property bool enabled_: true
    property bool tappable: true
    property bool pressedDown: false
    property bool greenRingWhenOn: false
    property string flag: ""
    property string country: ""
    signal activated()
    signal pressChanged(bool down)

    readonly property bool idle: ringState === "disconnect"
    readonly property bool busy: ringState === "connecting" || ringState === "disconnecting"
    readonly property bool connected: ringState === "connect"
    readonly property bool artDesign: design === "jelly" || design === "liquid" || design === "globe"
    readonly property real artSide: Math.max(2 * 0.4403 * (diameter - 64), 0)

    implicitWidth: diameter
    implicitHeight: diameter
    width: diameter
    height: diameter

    TvFocusable {
        anchors.fill: parent
        radius: ring.diameter / 2
        autofocus: TvDevice.tv
        label: I18n.t(ring.connected ? "tv_disconnect" : "tv_connect")
        callback: function() { if (ring.tappable) ring.activated() }
    }

    Item {
        id: layers
        objectName: "powerRingLayers"
        anchors.fill: parent
        scale: ring.pressedDown ? 0.95 : 1
        opacity: ring.enabled_ ? 1 : 0.42

        Image {
            anchors.fill: parent
            source: Kit.assetIfPresent("assets/images/connect/connect_bg.png")
            sourceSize: Qt.size(ring.pictureDiameter, ring.pictureDiameter)
            smooth: true
        }
        Loader {
            anchors.fill: parent
            active: ring.design === "header" || ring.design === "halo" || ring.design === "ring"
            sourceComponent: ring.design === "header" ? innerDisc : ring.design === "halo" ? haloRings : ringGlow
        }
        RingArtItem {
            objectName: "connectIdleHalo"
            anchors.fill: parent
            visible: ring.idle && ring.design !== "halo"
            kind: "idleHalo"
            ringSize: ring.diameter
        }
        RotatingImage {
            objectName: "powerRingBorder"
            asset: ring.busy ? "assets/images/connect/do_connect_border.png"
                   : ring.connected ? "assets/images/connect/yes_connect_border.png"
                   : "assets/images/connect/not_connect_border.png"
            rotate: ring.busy
            pictureSize: Qt.size(ring.pictureDiameter, ring.pictureDiameter)
            tint: ring.idle ? "#c6d5f5"
                  : ring.connected && ring.greenRingWhenOn ? "#3ddc84" : "transparent"
        }
        RingArtItem {
            objectName: "ringArt"
            anchors.centerIn: parent
            visible: ring.artDesign
            width: ring.artSide
            height: ring.artSide
            kind: ring.artDesign ? ring.design : ""
            phase: ring.phase
            flag: ring.flag
            ringSize: ring.diameter
        }
        RingArtItem {
            objectName: "arcStatus"
            anchors.fill: parent
            visible: ring.design === "arc"
            kind: ring.design === "arc" ? "arc" : ""
            phase: ring.phase
            country: ring.country
            ringSize: ring.diameter
            Accessible.role: Accessible.StaticText
            Accessible.name: StatusTexts.arcText(ring.phase, ring.country)
        }
        Item {
            objectName: "powerRingSymbol"
            anchors.fill: parent
            anchors.margins: 0.33 * ring.diameter
            visible: ring.design !== "jelly" && ring.design !== "globe"
            ShieldGlyph {
                anchors.fill: parent
                visible: (ring.design === "ring" || ring.design === "halo") && ring.connected
                size: Math.min(parent.width, parent.height)
                color: "#3ddc84"
                filled: true
            }
            Image {
                anchors.fill: parent
                visible: !((ring.design === "ring" || ring.design === "halo") && ring.connected)
                readonly property string asset: ring.connected ? "assets/images/connect/connect_on.png"
                                                               : "assets/images/connect/connect_off.png"
                source: Kit.assetIfPresent(asset).length === 0 ? ""
                        : (ring.idle || ring.design === "liquid") ? Kit.tinted(asset, "white") : Kit.asset(asset)
                // Twice the side the margins leave, worked out as the anchors do.
                readonly property real margin: 0.33 * ring.pictureDiameter
                readonly property real side: (ring.pictureDiameter - margin) - margin
                sourceSize: Qt.size(side * 2, side * 2)
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
        }
    }

    Component { id: innerDisc; VpnInnerDisc { phase: ring.phase; ringSize: ring.diameter } }
    Component { id: ringGlow; VpnRingGlow { phase: ring.phase; ringSize: ring.diameter } }
    Component {
        id: haloRings
        RingArtItem { kind: "halo"; phase: ring.phase; ringSize: ring.diameter }
    }

    MouseArea {
        anchors.fill: parent
        enabled: ring.tappable
        onPressed: ring.pressChanged(true)
        onCanceled: ring.pressChanged(false)
        onReleased: (mouse) => {
            ring.pressChanged(false)
            if (containsMouse || contains(Qt.point(mouse.x, mouse.y))) ring.activated()
        }
    }
}
