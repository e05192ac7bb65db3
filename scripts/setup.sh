#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: quiet and quick when everything is already there.
#   scripts/setup.sh             the Linux build
#   scripts/setup.sh --windows   also the Windows cross-build: mingw-w64, Wine,
#                                the Chinese locale the tests run under and
#                                the Debian source packages of the dependencies
set -euo pipefail
WINDOWS=0
if [ "${1:-}" = "--windows" ]; then WINDOWS=1; fi

PACKAGES=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libbz2-dev lzma-dev libtinyxml-dev libssl-dev
  libgtk-3-dev fonts-wqy-zenhei
  xvfb xdotool x11-utils imagemagick
  clang libclang-rt-14-dev
)
if ((WINDOWS)); then
  # The sources of bzip2 and TinyXML come through apt-get source (dpkg-dev);
  # GoogleTest from the sources the googletest package installs.
  PACKAGES+=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev locales lzma-dev googletest)
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
UPDATED=0
apt_update() {
  if ((!UPDATED)); then
    $SUDO apt-get update -qq
    UPDATED=1
  fi
}

# apt-get source needs deb-src entries: derive them from the machine's own
# deb entries (one-line and deb822 files alike) unless some exist already.
add_deb_src() {
  local lists=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && lists+=("$f")
  done
  local sources=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
  done
  if ((${#lists[@]})) && grep -qs '^[[:space:]]*deb-src[[:space:]]' "${lists[@]}"; then return; fi
  if ((${#sources[@]})) && grep -qs '^Types:.*deb-src' "${sources[@]}"; then return; fi
  echo "setup: adding deb-src entries for apt-get source"
  if ((${#lists[@]})); then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "${lists[@]}" | $SUDO tee /etc/apt/sources.list.d/kest-deb-src.list >/dev/null
  fi
  if ((${#sources[@]})); then
    # One stanza per deb stanza; stanzas are separated by blank lines.
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "${sources[@]}" |
      $SUDO tee /etc/apt/sources.list.d/kest-deb-src.sources >/dev/null
  fi
  UPDATED=0
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ((WINDOWS)); then
  add_deb_src
  # The source index is there once apt-get update has run with deb-src.
  if ! apt-cache showsrc bzip2 2>/dev/null | grep -q '^Package: bzip2'; then
    UPDATED=0
    apt_update
  fi
  # The tests run with LC_ALL=zh_CN.UTF-8 so that Wine's ANSI code page is 936.
  if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
    echo "setup: generating the zh_CN.UTF-8 locale"
    if [ -f /etc/locale.gen ] && grep -q '^# *zh_CN.UTF-8 UTF-8' /etc/locale.gen; then
      $SUDO sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
      $SUDO locale-gen >/dev/null
    else
      $SUDO localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
    fi
  fi
fi
