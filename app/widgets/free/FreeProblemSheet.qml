import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvan.Widgets

// A bottom sheet with a drag handle round the free problem card; each action
// closes it with its result ("takeover", "shared", "compare", "settings").
DialogFrame {
    id: sheet
    objectName: "freeProblemSheet"
    property string message
    property string reason

    width: parent ? Math.min(parent.width, 560) : 320
    y: parent ? parent.height - height : 0
    background: Rectangle {
        radius: 20
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.outline
    }
    contentItem: ColumnLayout {
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 44
            height: 5
            radius: 2.5
            color: "#789bdd"
        }
        FreeProblemCard {
            Layout.fillWidth: true
            message: sheet.message
            reason: sheet.reason
            connectHere: function() { sheet.choose("takeover") }
            trySharedAction: function() { sheet.choose("shared") }
            compare: function() { sheet.choose("compare") }
            signIn: function() { sheet.choose("settings") }
            retry: function() { sheet.choose("settings") }
        }
    }
}
