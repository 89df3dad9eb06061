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
    property var actions: []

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
            actions: sheet.actions
            // Sign-in and retry both lead to the free page.
            handler: function(action) {
                sheet.choose(action === "sign_in" || action === "retry" ? "settings" : action)
            }
        }
    }
}
