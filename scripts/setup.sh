#!/usr/bin/env bash
# Installs what the build, the tests and their oracles, the benchmarks, the
# main job and CI need on a fresh Debian 12 machine. Packages already present
# are left alone; run as root or with sudo. scripts/requirements.txt says
# what each package provides; the test Setup.EveryRequirementIsPresent fails
# when a package named there is missing from this list, or this list names
# one that is not there.
set -euo pipefail
PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libpng-dev libssl3 unicode-data tzdata python3
  # php-cli and its extensions, the conformance oracle
  php-cli php8.2-common php8.2-bcmath php8.2-curl php8.2-gd php8.2-mbstring php8.2-opcache php8.2-zip php8.2-xml
  # image, codec and system tools the tests compare with
  imagemagick webp netpbm libjpeg-turbo-progs giflib-tools file bc util-linux coreutils openssl python3-cryptography
  # the markdown parser's loose oracle for block structure
  cmark
  # the vector icons' rendering oracle (rsvg-convert)
  librsvg2-bin
  # the fonts the glyph source reads, FreeType as the glyph rasteriser's
  # oracle and cairo as the raster benchmarks' yardstick
  fonts-dejavu-core fonts-wqy-zenhei libfreetype-dev libcairo2-dev
  zip unzip
  # servers and clients the network tests start
  nginx redis-server redis-tools socat curl
  # the XML checker of the UI tree export's documents
  libxml2-utils
  # the X11 window system's test: an X server, a user at it, window pictures
  xvfb xdotool x11-apps libx11-6 libxext6
  # the D-Bus oracles: a private message bus, jeepney's marshalling and
  # dbusmock's BlueZ
  dbus-daemon python3-jeepney python3-dbusmock
  # the PDF oracles of the print files (qpdf's checker, poppler's info and
  # renderer)
  qpdf poppler-utils
  # the speech engine the speech tests drive
  espeak-ng
  # the reader of the camera's AVI recordings and photos (ffprobe)
  ffmpeg
  # the fuzz targets (clang with its sanitizer runtimes)
  clang libclang-rt-14-dev
  # the compiler cache of local and helper builds (CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  ccache
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
