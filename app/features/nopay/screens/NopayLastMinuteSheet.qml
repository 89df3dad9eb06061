import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// The last minute of a running test: countdown, the tested place with its
// price per month, keep, sign in (guests only) or not now.
ColumnLayout {
    id: body
    objectName: "nopay-last-minute"
    property var sheet
    property var engine
    readonly property var v: st.view
    spacing: 14

    NopayLastMinuteState {
        id: st
        engine: body.engine
        onCloseRequested: body.sheet.pop("later")
    }

    NopaySheetHeader {
        Layout.fillWidth: true
        icon: "alarm"
        title: body.v.title || ""
        color: "#FFA25C"
        trailing: body.v.countdown || ""
    }
    Text {
        Layout.fillWidth: true
        text: body.v.text || ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 14
    }
    Rectangle {
        objectName: "nopay-last-place"
        Layout.fillWidth: true
        implicitHeight: placeRow.implicitHeight + 24
        radius: 14
        color: "#14213b"
        border.color: Theme.navyBorder
        RowLayout {
            id: placeRow
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
            NpFlag {
                objectName: "nopay-last-flag"
                visible: (body.v.flag || "") !== ""
                code: body.v.flag || ""
                size: 28
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "nopay-last-label"
                    Layout.fillWidth: true
                    text: body.v.label || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    objectName: "nopay-last-detail"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: body.v.detail || ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
            ColumnLayout {
                objectName: "nopay-last-price"
                visible: (body.v.price || "") !== ""
                spacing: 2
                Text {
                    Layout.alignment: Qt.AlignRight
                    text: body.v.price || ""
                    textFormat: Text.PlainText
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                }
                Text {
                    Layout.alignment: Qt.AlignRight
                    text: body.v.priceUnit || ""
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
            }
        }
    }
    NopayPrimaryButton {
        objectName: "nopay-last-keep"
        Layout.fillWidth: true
        label: body.v.keepLabel || ""
        onTap: function() { body.sheet.pop("keep") }
    }
    NopayOutlineButton {
        objectName: "nopay-last-signin"
        Layout.fillWidth: true
        visible: body.v.signinShown === true
        label: body.v.signinLabel || ""
        onTap: function() { body.sheet.pop("signin") }
    }
    NopayQuietButton {
        objectName: "nopay-last-later"
        Layout.alignment: Qt.AlignHCenter
        label: body.v.laterLabel || ""
        onTap: function() { body.sheet.pop("later") }
    }
}
