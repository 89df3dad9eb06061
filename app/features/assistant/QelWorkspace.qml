import QtQuick

// The assistant's workspace around every page; its panel is the assistant's own.
Item {
    objectName: "qelWorkspace"
}
