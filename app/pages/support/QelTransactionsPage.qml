import QtQuick
import QtQuick.Controls
import Tolvan.Widgets
import Tolvan.Pages

// The account's payment transactions as the assistant opens them: read once
// per opened page, newest as the server orders them.
Rectangle {
    id: page
    objectName: "qelTransactionsPage"
    readonly property alias state: transactions
    color: Theme.pageBase

    QelTransactionsPageState { id: transactions }
    Component.onCompleted: transactions.load()

    TolvanAppBar {
        id: bar
        width: parent.width
        leading: Component {
            PrimaryIconButton {
                objectName: "pageBack"
                icon: "back"
                tooltip: I18n.t("back")
                callback: function() { if (typeof navigator !== "undefined" && navigator) navigator.pop() }
            }
        }
        title: I18n.t("qel_prompt_payments")
        scrollTarget: list
    }
    KitBusyIndicator {
        objectName: "qelTransactionsLoading"
        anchors.centerIn: parent
        visible: transactions.state === "loading"
        running: visible
    }
    Text {
        objectName: "qelTransactionsNote"
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: transactions.state === "failed" || transactions.state === "empty"
        text: transactions.state === "failed" ? I18n.t("qel_unavailable") : I18n.t("qel_no_transactions")
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 15
    }
    ListView {
        id: list
        objectName: "qelTransactionsList"
        anchors.fill: parent
        topMargin: bar.height
        clip: true
        visible: transactions.state === "list"
        model: transactions.rows
        delegate: Column {
            required property var modelData
            required property int index
            width: list.width
            Column {
                x: 16
                width: parent.width - 32
                topPadding: 12
                bottomPadding: 12
                spacing: 4
                Text {
                    width: parent.width
                    text: modelData.title
                    color: Theme.white
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                }
                Text {
                    width: parent.width
                    text: modelData.subtitle
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
            }
            Rectangle {
                visible: index < list.count - 1
                width: parent.width
                height: 1
                color: Theme.navyBorder
            }
        }
    }
}
