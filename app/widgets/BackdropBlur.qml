import QtQuick

// A blur of what `sourceItem` shows in `sourceRect`, without shaders: the
// region is rendered into a texture smaller by about half the sigma and
// drawn back smoothly scaled, which spreads every pixel over its
// neighbours. The software renderer draws nothing: it can read past the
// pixels of what it draws scaled into the small texture, and crash.
ShaderEffectSource {
    id: blur
    property real sigma: 0
    readonly property real factor: Math.max(1, sigma / 2)

    visible: sigma > 0 && sourceItem !== null && GraphicsInfo.api !== GraphicsInfo.Software
    live: visible
    hideSource: false
    smooth: true
    mipmap: false
    recursive: false
    textureSize: Qt.size(Math.max(1, Math.round(width / factor)), Math.max(1, Math.round(height / factor)))
}
