import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The end of a flow A test: what it did and the ways on. Every way out,
// a back key included, closes through the state with an end action.
Rectangle {
    id: page
    objectName: "nopay-ended-page"
    required property var engine
    required property var end
    readonly property var v: st.view
    color: "#070d1a"
    focus: true
    Keys.onEscapePressed: st.close("later")
    Keys.onBackPressed: st.close("later")

    NopayEndedPageState { id: st }
    Component.onCompleted: { st.start(page, page.engine, page.end); page.forceActiveFocus() }

    component Small: Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        visible: text !== ""
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: Math.min(page.width - 48, 520)
            spacing: 14
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: "TOLVANVPN"
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                    font.letterSpacing: 3
                }
                // As the B/C pages' top: a named Tab stop with the focus ring.
                AbstractButton {
                    id: endedClose
                    objectName: "nopay-ended-close"
                    implicitWidth: 36
                    implicitHeight: 36
                    activeFocusOnTab: true
                    Accessible.name: I18n.t("close")
                    onClicked: st.close("later")
                    background: Rectangle { radius: 18; color: "#1c2a48"; border.color: Theme.navyBorder; border.width: 1 }
                    contentItem: KitIcon { name: "close"; size: 16 }
                    TvFocusDecoration { anchors.fill: parent; z: 1; radius: 18; visible: endedClose.visualFocus }
                }
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 72
                implicitHeight: 72
                radius: 36
                color: "#1c2a48"
                border.color: Theme.navyBorder
                KitIcon { anchors.centerIn: parent; name: "bolt"; size: 30 }
            }
            Small {
                objectName: "nopay-ended-away"
                visible: page.v.awayShown === true
                text: page.v.awayLabel || ""
                color: "#FFA25C"
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.v.title || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 26
                font.bold: true
            }
            Small {
                objectName: "nopay-ended-text"
                text: page.v.text || ""
                font.pixelSize: 14
            }
            Rectangle {
                objectName: "nopay-ended-checked"
                Layout.fillWidth: true
                visible: (page.v.checked || []).length > 0
                implicitHeight: checkedColumn.implicitHeight + 28
                radius: 16
                color: "#0E192D"
                border.color: "#1C2E4E"
                ColumnLayout {
                    id: checkedColumn
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 8
                    Text {
                        text: page.v.checkedHeader || ""
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Repeater {
                        model: page.v.checked || []
                        delegate: RowLayout {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 8
                            KitIcon { name: "check_circle"; size: 16; color: "#6FD39B" }
                            Text {
                                objectName: "nopay-ended-line-" + index
                                Layout.fillWidth: true
                                text: modelData
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 14
                            }
                        }
                    }
                }
            }
            AbstractButton {
                id: endedKeep
                objectName: "nopay-ended-keep"
                Layout.fillWidth: true
                implicitHeight: 52
                activeFocusOnTab: true
                Accessible.name: page.v.keepLabel || ""
                onClicked: st.close("keep")
                // Dark enough for the white label to read at 4.5:1.
                background: Rectangle {
                    radius: 26
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: "#3D63E0" }
                        GradientStop { position: 1; color: "#1F7A45" }
                    }
                }
                contentItem: Text {
                    text: page.v.keepLabel || ""
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                }
                TvFocusDecoration { anchors.fill: parent; z: 1; radius: 26; visible: endedKeep.visualFocus }
            }
            Small { objectName: "nopay-ended-keep-line"; text: page.v.keepLine || "" }
            NopayOutlineButton {
                objectName: "nopay-ended-bonus"
                Layout.fillWidth: true
                visible: page.v.bonusShown === true
                label: page.v.bonusLabel || ""
                onTap: function() { st.close("bonus") }
            }
            NopayOutlineButton {
                objectName: "nopay-ended-card-trial"
                Layout.fillWidth: true
                visible: page.v.cardTrialShown === true
                label: page.v.cardTrialLabel || ""
                onTap: function() { st.close("card_trial") }
            }
            Small {
                objectName: "nopay-ended-trial-line"
                visible: page.v.cardTrialShown === true && text !== ""
                text: page.v.trialLine || ""
            }
            NopayQuietButton {
                objectName: "nopay-ended-later"
                Layout.alignment: Qt.AlignHCenter
                label: page.v.laterLabel || ""
                onTap: function() { st.close("later") }
            }
        }
    }
}
