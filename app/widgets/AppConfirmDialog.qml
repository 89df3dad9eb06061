import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// The app's yes/no confirmation, in a normal and a danger form.
DialogFrame {
    id: dialog
    objectName: "appConfirmDialog"
    property string title
    property string message
    property string confirmKey: ""
    property string confirmLabel
    property var cancelText: undefined
    property bool danger: false
    property bool showCancel: true
    property bool closesOnPressOutside: true
    // The names a caller gives the dialog's body and its cancel button.
    property string dialogKey: ""
    property string cancelKey: ""
    closePolicy: closesOnPressOutside ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
                                      : Popup.CloseOnEscape

    contentItem: ColumnLayout {
        objectName: dialog.dialogKey !== "" ? dialog.dialogKey : "appConfirmDialog"
        spacing: 14
        Text {
            objectName: "appConfirmTitle"
            Layout.fillWidth: true
            text: dialog.title
            textFormat: Text.PlainText
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: 600
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        // A message taller than the window scrolls, so the buttons stay on screen.
        Flickable {
            id: messageScroll
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(messageText.implicitHeight,
                                             Math.max(96, (dialog.parent ? dialog.parent.height : 640) - 280))
            contentHeight: messageText.implicitHeight
            interactive: contentHeight > height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Text {
                id: messageText
                objectName: "appConfirmMessage"
                width: messageScroll.width
                text: dialog.message
                textFormat: Text.PlainText
                color: "#c8d3e6"
                font.family: Theme.fontFamily
                font.pixelSize: 14
                lineHeight: 1.4
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
        PrimaryTextButton {
            objectName: dialog.danger ? "" : dialog.confirmKey
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.preferredHeight: 48
            visible: !dialog.danger
            label: dialog.confirmLabel
            fontSize: 15
            callback: function() { dialog.choose(true) }
        }
        // The danger form: a filled red button.
        KitButton {
            id: dangerButton
            objectName: dialog.danger ? dialog.confirmKey : ""
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.preferredHeight: 46
            visible: dialog.danger
            callback: function() { dialog.choose(true) }
            Accessible.name: dialog.confirmLabel
            // A shade darker than the kit's red: white on it reads at 4.5:1.
            background: Rectangle {
                radius: 23
                color: dangerButton.down ? Qt.darker(Theme.danger, 1.3) : Qt.darker(Theme.danger, 1.1)
            }
            contentItem: Text {
                text: dialog.confirmLabel.toUpperCase()
                textFormat: Text.PlainText
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: 600
                wrapMode: Text.NoWrap
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 6
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                leftPadding: 12
                rightPadding: 12
            }
        }
        TvFocusRing {
            objectName: dialog.cancelKey !== "" ? dialog.cancelKey : "appConfirmCancel"
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            visible: dialog.showCancel
            radius: 12
            KitButton {
                id: cancelButton
                anchors.fill: parent
                callback: function() { dialog.choose(false) }
                Accessible.name: cancelLabel.text
                background: Rectangle {
                    radius: 12
                    color: cancelButton.down ? "#1affffff" : "transparent"
                }
                contentItem: Text {
                    id: cancelLabel
                    objectName: "appConfirmCancelLabel"
                    text: dialog.cancelText !== undefined && dialog.cancelText !== null
                          ? dialog.cancelText : (I18n.strings["cancel"] || "")
                    textFormat: Text.PlainText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }
    }
}
