import QtQuick

// Notices of sites blocked by split rules, shown over every page for
// `displayTime` ms each; the notices themselves come from the network settings.
Item {
    objectName: "blockedSiteNotice"
    property int displayTime: 3000
}
