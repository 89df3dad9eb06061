import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// Attaches a server the user rents elsewhere to the account, from its import
// link: opened with a caught link's payload, or empty from the settings.
Item {
    id: page
    objectName: "externalServerImportPage"

    property string payload: ""
    readonly property alias pageState: importState
    readonly property var texts: I18n.strings

    // Closes the page through the navigator that holds it, with `result`.
    function closePage(result) {
        if (typeof navigator !== "undefined" && navigator) navigator.pop(result)
    }

    ExternalServerImportPageState {
        id: importState
        payload: page.payload
        onCloseRequested: (result) => page.closePage(result)
        onLinkTextChanged: if (linkInput.text !== linkText) linkInput.text = linkText
    }

    component Card: Rectangle {
        default property alias content: cardColumn.data
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 40
        radius: 18
        color: Theme.navy
        border.color: Theme.navyBorder
        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 20
            spacing: 14
        }
    }

    component ErrorBox: Rectangle {
        property string message: ""
        property bool centred: false
        objectName: "externalServerError"
        Layout.fillWidth: true
        implicitHeight: errorText.implicitHeight + 20
        radius: 10
        color: "#33d64545"
        border.color: Theme.danger
        Text {
            id: errorText
            anchors.fill: parent
            anchors.margins: 10
            text: parent.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: parent.centred ? Text.AlignHCenter : Text.AlignLeft
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }

    PrimaryBackground {
        anchors.fill: parent
        kind: BgType.Simple

        // Content scrolls under the bar, which frosts once it does.
        // First in the tree, so that Tab starts at the way back; drawn over
        // the content all the same.
        TolvanAppBar {
            z: 1
            width: parent.width
            scrollTarget: scroller
            title: page.texts["external_server_title"] || ""
            leading: Component {
                PrimaryIconButton {
                    objectName: "externalServerBack"
                    icon: "back"
                    tooltip: page.texts["back"] || ""
                    callback: function() { page.closePage(undefined) }
                }
            }
        }

        Flickable {
            id: scroller
            anchors.fill: parent
            contentHeight: column.y + column.implicitHeight + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            // A tap outside the input takes the keyboard focus away.
            TapHandler {
                onTapped: page.forceActiveFocus()
            }

            ColumnLayout {
                id: column
                width: Math.min(460, page.width - 32)
                x: (page.width - width) / 2
                y: Kit.appBarInset(0)
                spacing: 16

                Card {
                    objectName: "external-server-confirm-card"
                    visible: importState.hasPayload

                    RowLayout {
                        spacing: 12
                        Rectangle {
                            implicitWidth: 44
                            implicitHeight: 44
                            radius: 12
                            color: Theme.mutedBlue
                            Text {
                                anchors.centerIn: parent
                                text: "\u2630"  // a server rack
                                textFormat: Text.PlainText
                                color: Theme.white
                                font.pixelSize: 22
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                Layout.fillWidth: true
                                text: page.texts["external_server_ready_badge"] || ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.accentLight
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                                font.weight: 600
                            }
                            Text {
                                Layout.fillWidth: true
                                text: page.texts["external_server_ip_label"] || ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.muted
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                            }
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 52
                        radius: 12
                        color: "#0d1526"
                        border.color: Theme.outline
                        Text {
                            objectName: "externalServerHost"
                            anchors.left: parent.left
                            anchors.leftMargin: 14
                            anchors.right: badge.left
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            text: importState.host
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.white
                            font.family: "DejaVu Sans Mono"
                            font.pixelSize: 18
                            font.bold: true
                        }
                        Rectangle {
                            id: badge
                            anchors.right: parent.right
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            implicitWidth: badgeText.implicitWidth + 16
                            implicitHeight: 24
                            radius: 6
                            color: Theme.badge
                            Text {
                                id: badgeText
                                anchors.centerIn: parent
                                text: "EXTERNAL"
                                textFormat: Text.PlainText
                                color: Theme.white
                                font.family: Theme.fontFamily
                                font.pixelSize: 11
                                font.bold: true
                            }
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: page.texts["external_server_confirm"] || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    PrimaryLoading {
                        objectName: "externalServerLoading"
                        visible: importState.busy
                        size: 28
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 28
                        Layout.preferredHeight: 28
                    }
                    PrimaryTextButton {
                        objectName: "external-server-connect-btn"
                        visible: !importState.busy
                        Layout.fillWidth: true
                        Layout.preferredHeight: 50
                        label: page.texts["external_server_add"] || ""
                        callback: function() { importState.connect_() }
                    }
                }

                SecondaryTextButton {
                    objectName: "externalServerChangeLink"
                    visible: importState.hasPayload && !importState.editing
                    Layout.alignment: Qt.AlignHCenter
                    label: page.texts["external_server_change_link"] || ""
                    callback: importState.busy ? null : function() { importState.editing = true }
                }

                ErrorBox {
                    objectName: "externalServerCardError"
                    visible: !importState.editing && importState.hasError
                    centred: true
                    message: importState.error
                }

                Card {
                    objectName: "externalServerInputCard"
                    visible: importState.editing

                    Text {
                        Layout.fillWidth: true
                        text: page.texts["external_server_intro"] || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                    Text {
                        text: page.texts["external_server_link"] || ""
                        textFormat: Text.PlainText
                        color: Theme.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    TvFocusRing {
                        Layout.fillWidth: true
                        implicitHeight: linkInput.implicitHeight
                        radius: 10
                        TextArea {
                            id: linkInput
                            objectName: "externalServerLinkInput"
                            Accessible.name: page.texts["external_server_link"] || ""
                            Accessible.description: placeholderText
                            anchors.left: parent.left
                            anchors.right: parent.right
                            readonly property real lineHeight: linkMetrics.lineSpacing
                            implicitHeight: Math.max(2 * lineHeight, Math.min(4 * lineHeight, contentHeight))
                                            + topPadding + bottomPadding
                            rightPadding: 52
                            wrapMode: TextEdit.WrapAnywhere
                            placeholderText: importState.linkHint
                            placeholderTextColor: Theme.muted
                            color: Theme.white
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                            readOnly: importState.busy
                            onTextChanged: importState.inputChanged(text)
                            background: Rectangle {
                                radius: 10
                                color: "#0d1526"
                                border.color: linkInput.activeFocus ? Theme.accentBlue : Theme.outline
                            }
                            FontMetrics {
                                id: linkMetrics
                                font: linkInput.font
                            }
                        }
                        ToolButton {
                            id: paste
                            objectName: "externalServerPaste"
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 4
                            enabled: !importState.busy
                            opacity: enabled ? 1 : 0.45
                            implicitWidth: 40
                            implicitHeight: 40
                            // Two overlapping sheets: the paste mark.
                            contentItem: Item {
                                Rectangle {
                                    x: 11; y: 9; width: 13; height: 16; radius: 3
                                    color: "transparent"
                                    border.color: Theme.white
                                    border.width: 1.5
                                }
                                Rectangle {
                                    x: 16; y: 14; width: 13; height: 16; radius: 3
                                    color: Theme.navy
                                    border.color: Theme.white
                                    border.width: 1.5
                                }
                            }
                            KitToolTip {
                                visible: paste.hovered
                                text: "Paste"
                            }
                            Accessible.name: "Paste"
                            onClicked: importState.pasteFromClipboard_()
                        }
                    }
                    ErrorBox {
                        visible: importState.hasError
                        message: importState.error
                    }
                    // Without a payload the main button is shown dimmed and does nothing.
                    PrimaryTextButton {
                        objectName: "externalServerAddDimmed"
                        visible: !importState.hasPayload
                        opacity: 0.45
                        Layout.fillWidth: true
                        Layout.preferredHeight: 50
                        label: page.texts["external_server_add"] || ""
                        callback: function() {}
                    }
                }
            }
        }

    }
}
