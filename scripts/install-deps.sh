#!/usr/bin/env bash
# Installs what building and running the service needs; with --tests also what the tests need.
# Only missing packages are installed, so a second run is quick.
set -euo pipefail

packages=(
    # build
    g++ cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-webengine-dev
    qt6-l10n-tools qt6-tools-dev qt6-tools-dev-tools libgl-dev
    # MuPDF ships as static libraries; these are what it links against
    libmupdf-dev libharfbuzz-dev libfreetype-dev libjpeg-dev libopenjp2-7-dev
    libjbig2dec0-dev libgumbo-dev libmujs-dev zlib1g-dev libpng-dev libbrotli-dev
    # print jobs are handed to CUPS by the service itself
    libcups2-dev
    # run; the second font holds the glyphs of Simplified Chinese, which DejaVu lacks
    qt6-qpa-plugins fonts-dejavu-core fonts-wqy-microhei
)
if [[ "${1:-}" == "--tests" ]]; then
    packages+=(
        cups-daemon cups-client
        poppler-utils mupdf-tools openssl python3 python3-websockets xvfb
        chromium
        # tests mount a small tmpfs as the service's temporary directory, and files read-only
        mount
    )
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

sudo=()
if ((EUID != 0)); then
    sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
