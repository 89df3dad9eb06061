import QtQuick
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// One gift card in its design and in the card's own language: the decor,
// the floating mascot, the term, the names and the message; or, as `thumb`,
// a small square for lists. The card runs right to left for Arabic and Urdu
// whatever the app's direction is.
Item {
    id: view
    property int termMonths: 1
    property string lang: "en"
    property string design: "jelly"
    property string recipientName: ""
    property string message: ""
    property string senderName: ""
    property bool animate: true
    property bool thumb: false
    property bool preview: false
    property bool unpaid: false
    readonly property var colors: GiftKit.designColors(design)

    implicitWidth: thumb ? 56 : 340
    implicitHeight: thumb ? width : card.implicitHeight

    GiftCardModel {
        id: texts
        lang: view.lang
        termMonths: view.termMonths
        recipientName: view.recipientName
        message: view.message
        senderName: view.senderName
        preview: view.preview
        unpaid: view.unpaid
    }

    Rectangle {
        id: card
        objectName: view.thumb ? "gift-card-thumb" : "gift-card"
        anchors.fill: parent
        implicitHeight: view.thumb ? view.width : column.implicitHeight + 48
        radius: view.thumb ? 12 : 24
        clip: true
        color: "transparent"
        LayoutMirroring.enabled: texts.rightToLeft
        LayoutMirroring.childrenInherit: true

        GiftBackdrop {
            objectName: "gift-card-backdrop"
            anchors.fill: parent
            design: view.design
            radius: card.radius
            borderWidth: view.thumb ? 0 : 1
            borderColor: "#33ffffff"
        }
        GiftDecor {
            anchors.fill: parent
            design: view.design
            compact: view.thumb
        }

        // Thumbnail: the logo and the bare number of months.
        Image {
            visible: view.thumb
            anchors.centerIn: parent
            width: parent.width * 0.5
            height: width
            source: view.thumb ? Kit.tinted("assets/images/logos/tolvan_logo.png", "#F5F7FF") : ""
            fillMode: Image.PreserveAspectFit
        }
        Rectangle {
            visible: view.thumb
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 4
            width: Math.max(18, months.implicitWidth + 8)
            height: 18
            radius: 9
            color: "#B3000000"
            Text {
                id: months
                anchors.centerIn: parent
                text: view.termMonths
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 11
                font.bold: true
            }
        }

        ColumnLayout {
            id: column
            visible: !view.thumb
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 24
            spacing: 8
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: badgeRow.implicitWidth + 20
                implicitHeight: 28
                radius: 14
                color: "#33ffffff"
                RowLayout {
                    id: badgeRow
                    anchors.centerIn: parent
                    spacing: 6
                    Text { text: GiftKit.designBadge(view.design); color: Theme.white; font.pixelSize: 13 }
                    Text {
                        text: texts.badge
                        textFormat: Text.PlainText
                        color: Theme.white
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        font.bold: true
                    }
                }
            }
            // The mascot: a glow and the logo, floating on a 4.2 s swim.
            Item {
                id: mascot
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 128 * 1.2
                implicitHeight: 128 * 1.12
                property real phase: 0
                EndlessRun on phase {
                    from: 0; to: 1; duration: 4200
                    active: view.animate && !view.thumb && view.visible
                }
                Item {
                    anchors.fill: parent
                    transform: [
                        Translate { y: -Math.sin(2 * Math.PI * mascot.phase) * 128 * 0.05 },
                        Rotation {
                            origin.x: mascot.width / 2
                            origin.y: mascot.height / 2
                            angle: Math.sin(2 * Math.PI * mascot.phase + 0.8) * 0.06 * 180 / Math.PI
                        }
                    ]
                    Rectangle {
                        anchors.centerIn: parent
                        width: 128 * 0.9
                        height: width
                        radius: width / 2
                        gradient: Gradient {
                            GradientStop { position: 0; color: "#47ffffff" }
                            GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0) }
                        }
                        color: "transparent"
                        opacity: 0.8
                    }
                    Image {
                        anchors.centerIn: parent
                        height: 128
                        width: 128
                        source: Kit.tinted("assets/images/logos/tolvan_logo.png", "#F5F7FF")
                        fillMode: Image.PreserveAspectFit
                    }
                }
            }
            Text {
                objectName: "gift-card-term"
                Layout.fillWidth: true
                text: texts.term
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 30
                font.weight: Font.ExtraBold
            }
            Text {
                Layout.fillWidth: true
                text: "TolvanVPN"
                horizontalAlignment: Text.AlignHCenter
                color: "#DDE4FF"
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            Text {
                objectName: "gift-card-for"
                visible: texts.forLine !== ""
                Layout.fillWidth: true
                text: texts.forLine
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            Rectangle {
                visible: texts.messageText !== ""
                Layout.fillWidth: true
                implicitHeight: messageLine.implicitHeight + 20
                radius: 12
                color: "#26ffffff"
                Text {
                    id: messageLine
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 12
                    text: texts.messageText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.italic: true
                }
            }
            Text {
                visible: texts.fromLine !== ""
                Layout.fillWidth: true
                text: texts.fromLine
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: Theme.white
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            Text {
                Layout.fillWidth: true
                text: texts.note
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: "#B3ffffff"
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
    }
}
