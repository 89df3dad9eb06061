import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets
import Tolvan.Pages

// After the purchase: the tested location is the user's own now. Its one
// button, and a back key, close the page.
Rectangle {
    id: page
    objectName: "nopay-yours-page"
    required property var engine
    required property bool switched
    required property var view
    readonly property var row: view.row || ({})
    color: "#070d1a"
    focus: true
    Keys.onEscapePressed: st.close(page)
    Keys.onBackPressed: st.close(page)

    NopayYoursPageState { id: st }
    Component.onCompleted: { st.start(page.engine, page.switched); page.forceActiveFocus() }

    Item {
        id: area
        anchors.fill: parent
        anchors.margins: 24
    }
    // The free height splits two to three above and below the content.
    ColumnLayout {
        id: content
        x: area.x
        width: area.width
        y: area.y + Math.max(0, area.height - 56 - 14 - implicitHeight) * 2 / 5
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 72
            implicitHeight: 72
            radius: 36
            // A green the white tick reads on at 3:1.
            color: "#2a9457"
            KitIcon { anchors.centerIn: parent; name: "check"; size: 34; color: Theme.white }
        }
        Text {
            objectName: "nopay-yours-title"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.view.title || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 26
            font.bold: true
        }
        Text {
            objectName: "nopay-yours-text"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.view.text || ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        LocationTile {
            objectName: "nopay-yours-row"
            Layout.fillWidth: true
            title: page.row.title || ""
            city: page.row.city || ""
            serviceLabel: page.row.entry || ""
            flagCode: page.row.flag || ""
            splitTunneling: page.row.split === true
            leadingImage: "assets/images/buttons/checkmark_fill.png"
        }
    }
    NopayPrimaryButton {
        objectName: "nopay-yours-go"
        x: area.x
        y: area.y + area.height - height
        width: area.width
        implicitHeight: 56
        label: page.view.go || ""
        onTap: function() { st.close(page) }
    }
}
