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
  # SQLite, the database layer's library
  libsqlite3-dev
  # php-cli and its extensions, the conformance oracle
  php-cli php8.2-common php8.2-bcmath php8.2-curl php8.2-gd php8.2-mbstring php8.2-opcache php8.2-zip php8.2-xml
  # the database layer's oracle: pdo_sqlite and sqlite3
  php8.2-sqlite3
  # the MySQL driver's server (started by its tests) and its oracle, pdo_mysql;
  # the mariadb client, with which the benchmark scripts see it take logins
  mariadb-server mariadb-client php8.2-mysql
  # ss, with which compare_tls.sh finds the ports its openssl servers took
  iproute2
  # gdb, with which a test program that does not exit after its tests
  # writes its threads' stacks (tests/support/test_main.cpp)
  gdb
  # valgrind, whose callgrind counts instructions a row for
  # compare_php_pdo.sh's INSTRUCTIONS=1 table
  valgrind
  # the PostgreSQL driver's server (started by its tests and benchmark), its
  # oracle pdo_pgsql, and the sqlite3 shell that runs the mock's rewrites
  postgresql php8.2-pgsql sqlite3
  # image, codec and system tools the tests compare with
  imagemagick webp netpbm libjpeg-turbo-progs giflib-tools file bc util-linux coreutils findutils diffutils openssl python3-cryptography
  # the markdown parser's loose oracle for block structure
  cmark
  # the vector icons' rendering oracle (rsvg-convert)
  librsvg2-bin
  # the fonts the glyph source reads, fontconfig that chooses them (the
  # library opened at run time, fc-match as the tests' oracle), FreeType as
  # the glyph rasteriser's oracle and cairo as the raster benchmarks' yardstick
  fonts-dejavu-core fonts-wqy-zenhei libfontconfig1 fontconfig libfreetype-dev libcairo2-dev
  zip unzip
  # servers and clients the network tests start (nginx's RTMP module is the
  # live-streaming tests' RTMP server, its stream module their RTMPS proxy)
  nginx libnginx-mod-rtmp libnginx-mod-stream redis-server redis-tools socat curl
  # PHP-FPM behind nginx, the HTTP server benchmark's yardstick, and wrk,
  # its load generator
  php8.2-fpm wrk
  # the XML checker of the UI tree export's documents
  libxml2-utils
  # node, in which the media page's own script is run against its commands
  nodejs
  # the X11 window system's test: an X server, a user at it, window pictures
  # and properties, another clipboard client; libxcb for the global
  # shortcuts' key grabs, libxkbcommon's keysym table; an input-method
  # server (uim's XIM bridge and its Korean engine, the locale sources its
  # test compiles)
  xvfb xdotool x11-apps x11-utils x11-xkb-utils xclip libx11-6 libxext6 libxrandr2 libxcb1 libxkbcommon0
  uim-xim uim-byeoru locales
  # the desktop entry's checker (desktop-file-validate)
  desktop-file-utils
  # ALSA (opened at run time) for the sound and recording families' null
  # device
  libasound2
  # Rubber Band's time-stretcher (opened at run time) for playback at a
  # speed other than 1 with the pitch kept (src/audio_out/stretch.cpp)
  librubberband2
  # FFmpeg's codec libraries, opened at run time by the H.264 and AAC
  # encoders and decoders (src/stream/ffmpeg.cpp); libx264 comes with
  # libavcodec59
  libavcodec59 libavutil57 libswscale6 libx264-164
  # their development headers, only for the test that holds the structure
  # layouts declared there against them (tests/media/ffmpeg_limits_test.cpp)
  libavcodec-dev libavutil-dev libswscale-dev
  # the system image decoders, opened at run time (src/image_codec/
  # system_libs.cpp): libwebp and libheif; heif-enc, heif-convert, avifenc
  # and avifdec write and read the formats for their tests (tests/gd)
  libwebp7 libheif1 libheif-examples libavif-bin
  # the desktop's web engine (opened at run time): WebKitGTK 4.1 over GTK 3
  libwebkit2gtk-4.1-0 libgtk-3-0
  # the media it plays in its page (MP4 with H.264 and AAC, MP3), and the
  # audio sink its tests play on where the machine has no audio device
  gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-plugins-bad
  # the D-Bus oracles: a private message bus, jeepney's marshalling and
  # dbusmock's BlueZ
  dbus-daemon python3-jeepney python3-dbusmock
  # the HTTP/2 and WebSocket oracles: an outside HPACK coder, WebSocket peer
  # and HTTP/2 client
  python3-hpack python3-websockets nghttp2-client
  # the barcode oracles (QR matrices, linear patterns, readers) and the QR
  # encoding yardstick
  python3-qrcodegen python3-segno qrencode zint zbar-tools zxing-cpp-tools libqrencode-dev
  # the PDF oracles of the print files (qpdf's checker, poppler's info and
  # renderer)
  qpdf poppler-utils
  # the speech engine the speech tests drive, and the offline recogniser
  # (opened at run time) with its US English model; FFmpeg's resampler
  # (opened at run time) brings files to the model's rate
  espeak-ng libpocketsphinx3 pocketsphinx-en-us libswresample4
  # the keyring daemon (a Secret Service) the SecureStorage tests start on a
  # private bus, and python3-dbus, their reader of its items; the runtime
  # speaks to the keyring through its own D-Bus client
  gnome-keyring python3-dbus
  # the fuzz targets (clang with its sanitizer runtimes); lld, the linker of
  # every build (CMakeLists.txt)
  clang libclang-rt-14-dev lld
  # libopus (linked by src/opus) and the media oracles: ffmpeg and ffprobe
  # for MP4 fixtures and read-backs, lame for MP3 fixtures, mutagen for tags,
  # mpg123 as the MP3 benchmark's yardstick
  libopus-dev ffmpeg lame python3-mutagen mpg123
  # sox, the µ-law oracle of the stream encoders (tests/stream)
  sox
  # srt-live-transmit, the SRT listener the SRT output and receiver are
  # tested against (tests/srt); coturn, the STUN and TURN server of the
  # WebRTC transport tests (tests/webrtc), and aiortc with aiohttp, their
  # remote WebRTC peer
  srt-tools coturn python3-aiortc python3-aiohttp
  # the compiler cache of local and helper builds (CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  ccache
  # locale sources, so tests can build a locale whose decimal point is a comma (localedef)
  locales
  # the Java HashMap key-order oracle of the Alipay requests (javac and java)
  openjdk-17-jdk-headless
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
