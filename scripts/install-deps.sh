#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the program and the tests need.
# Idempotent: it asks apt only for what is missing, and refreshes the package
# lists first only when something must be installed.
set -euo pipefail

# Three lists: what the build needs, what the program needs where it is
# installed (the Debian package's Depends and Recommends are these two run
# lists, packaging/CMakeLists.txt reads them here), and what the tests need.
# The set-up commands install all three.

# The build.
build_packages=(
  # Toolchain: the compiler, CMake with Ninja, ccache to keep rebuilds short.
  # dpkg-dev (with build-essential) reads the package's library dependencies.
  build-essential cmake ninja-build ccache pkg-config dpkg-dev
  # mold links the tests several times faster than ld (the build falls back to
  # lld, then ld, where it is missing).
  mold
  # clang with its libFuzzer runtime, for the fuzz targets.
  clang-14 libclang-rt-14-dev
  # Qt 6: the window, the QML engine, networking.
  qt6-base-dev qt6-declarative-dev
  # Coroutines on the Qt event loop.
  qcoro-qt6-dev
  # ICU: date skeletons in the UI language (Qt has no skeleton formatting).
  libicu-dev
  # All JSON (Qt's JSON classes sort keys and lose 12 vs 12.0).
  nlohmann-json3-dev
  # The tunnel core: Asio and OpenSSL.
  libasio-dev libssl-dev
  # io_uring: the TUN adapter reads and writes many packets per system call
  # (it falls back to one call per packet where the kernel refuses io_uring).
  liburing-dev
  # Secure storage in the desktop's Secret Service.
  qtkeychain-qt6-dev
  # The core's netcfg layer: routes and links over rtnetlink (libmnl), each
  # link's DNS from systemd-resolved over D-Bus (sd-bus).
  libmnl-dev libsystemd-dev
  # The service's packet filters (the reconnect hold) as nftables tables that
  # vanish with their owner (libnftables).
  libnftables-dev
  # QR codes of the sign-in panel's device links.
  libqrencode-dev
  # The assistant's voice: Qt Multimedia.
  qt6-multimedia-dev
)

# The installed program, beyond the libraries its files link (which the
# package's Depends takes from the files themselves): what it loads or
# starts at run time.
run_packages=(
  # The window's platform plugins and the QML modules the QML imports.
  qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  # A font, so that windows (offscreen ones too) render text.
  fonts-dejavu-core
  # Program icons of the installed-programs list: many themes ship only SVG
  # (Qt's SVG image plugin).
  libqt6svg6
  # The browser sign-in and outside links open their address through xdg-open.
  xdg-utils
)
# Recommended where it is installed: each adds one facility.
run_recommended=(
  # The native engines: openvpn runs the OpenVPN profiles (and the tests'
  # server), wireguard-go the WireGuard tunnels where the kernel has no
  # WireGuard (and the tests' peer).
  openvpn wireguard-go
  # A font with Chinese letters: without one the Chinese interface, and
  # Chinese's name on the language page, draw as empty boxes.
  fonts-wqy-microhei
  # Secrets in the desktop's Secret Service (QtKeychain loads libsecret at run
  # time; without it they go to a 0600 file).
  libsecret-1-0
  # The assistant's voice: Qt Multimedia on GStreamer over PulseAudio or
  # PipeWire, with the plugins that record AAC into MPEG-4 and play MP3 replies.
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-pulseaudio
)

# The tests and benchmarks, and CI's checks of the package.
test_packages=(
  # The test frameworks; openssl makes the API client tests' throw-away certificates.
  openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  # The testbed backend: the service API as a local HTTPS server (cpp-httplib on OpenSSL).
  libcpp-httplib-dev
  # The engine the Xray documents are loaded into by the tests: Debian has no
  # Xray, and v2ray reads the subset of its format the shared transports use.
  v2ray
  # OpenSSH's sshd is the SSH client's test peer; its ssh client is the
  # baseline of the SSH throughput benchmark, ssh-keygen makes test keys.
  openssh-server openssh-client
  # Two more SSH servers as the client's test peers next to sshd: dropbear
  # (Debian builds it with chacha20-poly1305 as its only AEAD cipher) and
  # asyncssh, run by a small Python server script of the tests.
  dropbear-bin python3-asyncssh
  # wg configures the tests' WireGuard peer.
  wireguard-tools
  # The namespace test bed: ip (namespaces, TUN, veth) and tc (netem).
  iproute2
  # The kernel's own clients of the tunnel's end-to-end tests: HTTP and ping.
  curl iputils-ping
  # Many flows at once both ways through the started tunnel (iperf3 -P 8),
  # which resets and half-closes its streams as real programs do.
  iperf3
  # The local HTTPS stand-in for the API that the real program's identity test talks to.
  python3
  # The Secret Service tests run a session bus of their own, with
  # gnome-keyring as the real Secret Service, and without one for the
  # fallback to the file.
  dbus-daemon gnome-keyring
  # Desktop notifications over the session bus (Qt's D-Bus module comes with
  # qt6-base-dev); dunst is the real notification server of their smoke test.
  dunst
  # The tray icon's tests read and press it on a private bus with gdbus; its
  # road closes the program's window through openbox with wmctrl and reads
  # whether it is mapped with xwininfo.
  libglib2.0-bin openbox wmctrl x11-utils
  # The packet filters' tests inspect the tables with nft.
  nftables
  # The outage roads record the client's SYNs to the node with tcpdump.
  tcpdump
  # setpriv (util-linux) runs the control pipe test's client as another user,
  # and the service under its unit's capability sets.
  util-linux
  # The SOCKS5 servers of the tun2socks tests: Dante (also UDP ASSOCIATE)
  # reached through the TUN device, microsocks for the handshake; socat as
  # the stand-in engine that carries the local SOCKS5 port to the server,
  # and as the UDP echo target.
  dante-server microsocks socat
  # The real program's window on its end-to-end road: an X server of its own
  # (Xvfb), clicks synthesised at the power button (xdotool) and screenshots
  # of the screen, which the roads read over libxcb themselves; xclip reads
  # and fills the X clipboard that Copy buttons write.
  xvfb xdotool libxcb1-dev xclip
  # The home page's cached texture, which only a GL draws, is checked on
  # Mesa's software GL (llvmpipe) under Xvfb, as a desktop without a GPU has it.
  libgl1-mesa-dri
  # The browser sign-in opens its address through xdg-open, which the tests
  # point at a fake browser (BROWSER). The end-to-end sign-in by QR code
  # reads the code off a screenshot (zbarimg).
  zbar-tools
  # The gift road compares the code the ready page copied with what the X
  # clipboard holds (xclip).
  xclip
  # The updater's tests make their release keys and signatures with GnuPG
  # (gpg and its agent) and check each good one with gpgv as well.
  gnupg gpgv
  # The DNS peers of the tunnel's in-tunnel and local-network DNS tests: a
  # real resolver answering from a test hosts file (dnsmasq) and a real
  # client (dig); make run's local node resolves its sites with dnsmasq too.
  dnsmasq-base bind9-dnsutils
  # The voice tests: a private PulseAudio server with null sinks (pactl,
  # paplay, parec), phrases spoken by espeak-ng, and the testbed's speech
  # routes, which decode with ffmpeg, transcribe with pocketsphinx, measure
  # with sox and make MP3 replies with lame.
  pulseaudio pulseaudio-utils espeak-ng pocketsphinx pocketsphinx-en-us ffmpeg sox lame
  # Load for the timing checks: the suite must hold with both of two cores
  # kept busy (taskset -c 0,1 beside stress-ng --cpu 2 on the same cores).
  stress-ng
  # The trial's door list reads a TXT record through DNS-over-HTTPS: its tests
  # serve that record from two real DNS servers, dnsmasq and unbound.
  unbound
  # CI's checks of the Debian package: lintian, the desktop entry's and the
  # AppStream file's validators (the unit's, systemd-analyze, comes with systemd).
  lintian desktop-file-utils appstream
  # The package on a real Debian machine (scripts/debian-bed.sh): its root
  # made with mmdebstrap, booted under systemd with systemd-nspawn.
  mmdebstrap systemd-container
)

packages=("${build_packages[@]}" "${run_packages[@]}" "${run_recommended[@]}" "${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The system user the window runs as where root starts it (the roads, and
# make run without a desktop user behind sudo): no login, no home. Made here,
# never by a test: tests leave the machine's accounts as they found them.
if [ "$(id -u)" -eq 0 ] && ! getent passwd tolvan-window >/dev/null; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin tolvan-window
fi
