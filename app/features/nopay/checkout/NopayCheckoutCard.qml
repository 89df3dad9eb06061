import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The tested location above the order: its row with the test's end, the
// direct switch of the home country, the pair's choice and the currency note.
ColumnLayout {
    id: card
    objectName: "nopay-checkout-card"
    required property var checkout
    property bool currencyNote: false
    readonly property var v: st.view
    spacing: 10

    NopayCheckoutCardState { id: st; currencyNote: card.currencyNote }
    Component.onCompleted: st.start(card, card.checkout)

    component Line: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 13
        visible: text !== ""
    }
    component Link: AbstractButton {
        id: link
        property string label: ""
        implicitWidth: linkText.implicitWidth
        implicitHeight: linkText.implicitHeight + 8
        Accessible.name: label
        contentItem: Text {
            id: linkText
            text: link.label
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#8FB3FF"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.underline: true
        }
        background: null
    }

    RowLayout {
        Layout.fillWidth: true
        Text {
            Layout.fillWidth: true
            text: card.v.fromTest || ""
            textFormat: Text.PlainText
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        Link {
            objectName: "nopay-checkout-change"
            label: card.v.changeLabel || ""
            onClicked: st.change()
        }
    }
    LocationTile {
        objectName: "nopay-checkout-row"
        readonly property var r: card.v.row || ({})
        Layout.fillWidth: true
        title: r.title || ""
        city: r.city || ""
        serviceLabel: r.entry || ""
        billing: r.until || ""
        flagCode: r.flag || ""
        splitTunneling: r.split === true
        leadingImage: "assets/images/buttons/checkmark_fill.png"
    }
    Rectangle {
        id: direct
        objectName: "nopay-checkout-direct"
        visible: card.v.directShown === true
        readonly property bool on: card.v.directOn === true
        Layout.fillWidth: true
        implicitHeight: directRow.implicitHeight + 20
        radius: 12
        color: on ? "#1f3d2c" : "#14213d"
        border.color: on ? "#3FBF73" : "#33ffffff"
        Behavior on color { ColorAnimation { duration: 160 } }
        Behavior on border.color { ColorAnimation { duration: 160 } }
        TapHandler { onTapped: st.flipDirect() }
        RowLayout {
            id: directRow
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10
            NpFlag {
                visible: (card.v.directFlag || "") !== ""
                code: card.v.directFlag || ""
                size: 22
            }
            Text {
                objectName: "nopay-checkout-direct-text"
                Layout.fillWidth: true
                text: card.v.directText || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: direct.on ? Theme.white : Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 13
                Behavior on color { ColorAnimation { duration: 160 } }
            }
            KitSwitch {
                objectName: "nopay-checkout-direct-switch"
                checked: direct.on
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(function() { return direct.on })
                    st.setDirect(wanted)
                }
            }
        }
    }
    ColumnLayout {
        visible: card.v.pairShown === true
        Layout.fillWidth: true
        spacing: 4
        Rectangle {
            objectName: "nopay-checkout-pair"
            visible: card.v.chosenShown === true
            Layout.fillWidth: true
            implicitHeight: chosenText.implicitHeight + 20
            radius: 12
            color: "#142a4d"
            border.color: "#5C9DFF"
            property string text: chosenText.text
            Text {
                id: chosenText
                anchors.fill: parent
                anchors.margins: 10
                text: card.v.chosenText || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
        }
        Line {
            objectName: "nopay-checkout-pair"
            visible: card.v.chosenShown !== true && text !== ""
            text: card.v.pairText || ""
        }
        Link {
            objectName: "nopay-checkout-exit-only"
            label: card.v.exitOnlyLabel || ""
            onClicked: st.exitOnly()
        }
    }
    Line {
        objectName: "nopay-checkout-rub-note"
        visible: card.v.currencyNote === true
        text: card.v.currencyText || ""
        color: Theme.muted
        font.pixelSize: 12
    }
}
