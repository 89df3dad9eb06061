import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// A running test's route: where it leaves, until when, and its switches.
// Every switch goes to the engine through the state; the layout only binds.
PrimaryBackground {
    id: page
    objectName: "nopay-settings-page"
    required property var engine
    readonly property var v: st.view
    kind: BgType.Simple
    focus: true
    Keys.onEscapePressed: st.back()
    Keys.onBackPressed: st.back()

    NopayServerSettingsState { id: st }
    Component.onCompleted: { st.start(page, page.engine); page.forceActiveFocus() }

    component Line: Text {
        Layout.fillWidth: true
        visible: text !== ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 13
    }
    component Card: Rectangle {
        Layout.fillWidth: true
        radius: 16
        color: "#14213d"
        border.color: "#33ffffff"
    }

    TolvanAppBar {
        id: bar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        automaticallyImplyLeading: false
        title: st.title
        scrollTarget: list
        leading: Component {
            PrimaryIconButton {
                objectName: "nopay-settings-back"
                tooltip: I18n.t("back")
                callback: function() { st.back() }
            }
        }
    }

    Flickable {
        id: list
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            x: 16
            y: 8
            width: Math.min(list.width - 32, 560)
            spacing: 12

            Text {
                objectName: "nopay-settings-exit"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.v.exitName || ""
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }
            Line {
                objectName: "nopay-settings-until"
                horizontalAlignment: Text.AlignHCenter
                text: page.v.until || ""
            }
            Line {
                objectName: "nopay-settings-entry"
                horizontalAlignment: Text.AlignHCenter
                text: page.v.entry || ""
            }

            NopayLocalDirectCard {
                id: direct
                readonly property var d: page.v.direct || ({})
                visible: d.shown === true
                on: d.on === true
                country: d.country || ""
                applying: d.applying === true
                disabled: d.disabled === true
                title: d.title || ""
                text: d.text || ""
                badge: d.badge || ""
                callback: function(wanted) { st.toggleDirect(wanted) }
            }

            Card {
                id: pair
                objectName: "nopay-pair-entry"
                readonly property var p: page.v.pair || ({})
                visible: p.shown === true
                implicitHeight: pairRow.implicitHeight + 28
                color: p.on === true ? "#142a4d" : "#14213d"
                border.color: p.on === true ? "#5C9DFF" : "#33ffffff"
                RowLayout {
                    id: pairRow
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 10
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            objectName: "nopay-pair-entry-title"
                            Layout.fillWidth: true
                            text: pair.p.title || ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            font.bold: true
                        }
                        Line { text: pair.p.text || "" }
                        Line {
                            objectName: "nopay-pair-entry-applying"
                            visible: pair.p.applying === true
                            text: pair.p.applyingText || ""
                        }
                    }
                    PrimaryLoading {
                        objectName: "nopay-pair-entry-spinner"
                        visible: pair.p.applying === true
                        size: 20
                    }
                    KitSwitch {
                        objectName: "nopay-pair-entry-switch"
                        visible: pair.p.applying !== true
                        enabled: pair.p.disabled !== true
                        checked: pair.p.on === true
                        Accessible.name: pair.p.title || ""
                        onToggled: {
                            const wanted = checked
                            checked = Qt.binding(function() { return pair.p.on === true })
                            st.togglePair(wanted)
                        }
                    }
                }
            }

            Card {
                id: ipv6
                objectName: "nopay-ipv6"
                readonly property var f: page.v.ipv6 || ({})
                implicitHeight: ipv6Column.implicitHeight + 28
                ColumnLayout {
                    id: ipv6Column
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 14
                    spacing: 6
                    Text {
                        Layout.fillWidth: true
                        text: ipv6.f.title || ""
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.bold: true
                    }
                    Line { text: ipv6.f.text || "" }
                    IpFamilyTile {
                        objectName: "nopay-ipv6-tile"
                        label: ipv6.f.label || ""
                        hint: ipv6.f.hint || ""
                        value: ipv6.f.value === true
                        busy: ipv6.f.busy === true
                        onChangedAction: ipv6.f.actionable === true
                                         ? function(wanted) { st.toggleIpv6(wanted) } : null
                    }
                    RowLayout {
                        objectName: "nopay-ipv6-applied"
                        visible: ipv6.f.applied === true
                        Text { text: "✓"; color: "#7FD1A3"; font.pixelSize: 13 }
                        Line { text: ipv6.f.appliedText || ""; color: "#7FD1A3" }
                    }
                }
            }

            AbstractButton {
                id: change
                objectName: "nopay-change-location"
                readonly property var c: page.v.change || ({})
                Layout.fillWidth: true
                implicitHeight: 55
                enabled: c.enabled === true
                opacity: enabled ? 1 : 0.5
                activeFocusOnTab: true
                Accessible.name: c.label || ""
                onClicked: st.changeLocation()
                TvFocusDecoration { anchors.fill: parent; z: 1; radius: 14; visible: change.visualFocus }
                background: Rectangle { radius: 14; color: Theme.navy; border.color: "#33ffffff" }
                contentItem: RowLayout {
                    spacing: 10
                    Item { implicitWidth: 4 }
                    KitIcon { name: "public"; size: 20 }
                    Text {
                        Layout.fillWidth: true
                        text: change.c.label || ""
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                    }
                    KitIcon { name: "chevron"; size: 16 }
                    Item { implicitWidth: 4 }
                }
            }
        }
    }
}
