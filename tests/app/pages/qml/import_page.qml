import QtQuick
import Tolvan.Pages

// The import page as the navigator shows it, with its initial payload.
ExternalServerImportPage {
    payload: pagePayload
}
