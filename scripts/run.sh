#!/usr/bin/env bash
# Installs what is missing, builds and starts the service.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

# Without a display the service runs on Qt's offscreen platform (no tray icon then).
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
fi
# Chromium's sandbox refuses to run as root.
if ((EUID == 0)); then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec "${BUILD_DIR:-$root/build}/app/Tessaplume"
