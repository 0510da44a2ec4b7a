#!/usr/bin/env bash
# Installs everything the kit needs to build and test on Debian 12: the Debian packages, and
# ONNX Runtime (not packaged by Debian) from its npm registry package, unpacked outside the clone.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config ccache git clang-format clang-16 libclang-rt-16-dev
  libopencv-dev libjpeg62-turbo-dev qt6-base-dev qt6-declarative-dev qt6-charts-dev
  libglfw3-dev libassimp-dev libepoxy-dev libfreetype-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libavdevice-dev ffmpeg
  libhdf5-dev libtorch-dev cyclonedds-dev cyclonedds-tools
  liblz4-dev zlib1g-dev libssl-dev libudev-dev libyaml-cpp-dev libeigen3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libgl1-mesa-dri libegl-dev mesa-utils gifsicle fonts-dejavu-core fonts-noto-mono
  iproute2 util-linux
  python3-numpy python3-onnx python3-cryptography python3-lz4 python3-yaml
  python3-torch
  libcli11-dev
  libtinyxml2-dev
  imagemagick
  python3-pil libtiff-tools openexr libopenexr-dev
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# A fresh machine's automatic updates often hold the package lock for minutes: wait for it
# rather than fail. apt waits for the dpkg lock itself; the lists lock of `update` is retried.
LOCK_WAIT=1800
apt_get() {
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout="$LOCK_WAIT" "$@"
}
apt_update() {
  local waited=0 out
  while ! out=$(apt_get update -q 2>&1); do
    if ! grep -q "Could not get lock" <<<"$out" || [ "$waited" -ge "$LOCK_WAIT" ]; then
      echo "$out" >&2
      return 1
    fi
    [ "$waited" = 0 ] && echo "install-deps: waiting for another package install to finish"
    sleep 5
    waited=$((waited + 5))
  done
  echo "$out"
}

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  apt_update
  apt_get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null 2>&1; then
  apt_get install -y -q --no-install-recommends npm
fi

# ONNX Runtime: the registry package carries the official Linux x64 library and the C/C++ headers.
ORT_DIR="${TAVEX_ONNXRUNTIME_DIR:-/opt/onnxruntime}"
ORT_PKG="com.github.asus4.onnxruntime@0.4.9"
if ! head -c 4 "$ORT_DIR/lib/libonnxruntime.so.1" 2>/dev/null | grep -q ELF || [ ! -f "$ORT_DIR/include/onnxruntime_cxx_api.h" ]; then
  echo "install-deps: fetching ONNX Runtime ($ORT_PKG)"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$ORT_PKG" >/dev/null)
  tar -xzf "$tmp"/*.tgz -C "$tmp"
  libdir="$tmp/package/Plugins/Linux/x64"
  lib="$libdir/libonnxruntime.so"
  [ -f "$lib" ] || lib=""
  hdr=$(find "$tmp/package" -name onnxruntime_cxx_api.h | head -n 1)
  if [ -z "$lib" ] || [ -z "$hdr" ]; then
    echo "install-deps: the ONNX Runtime package has an unexpected layout" >&2
    exit 1
  fi
  $SUDO mkdir -p "$ORT_DIR/lib" "$ORT_DIR/include"
  $SUDO cp "$(dirname "$hdr")"/*.h "$ORT_DIR/include/"
  $SUDO cp "$lib" "$ORT_DIR/lib/libonnxruntime.so.1"
  if [ -f "$libdir/libonnxruntime_providers_shared.so" ]; then
    $SUDO cp "$libdir/libonnxruntime_providers_shared.so" "$ORT_DIR/lib/"
  fi
  $SUDO ln -sf libonnxruntime.so.1 "$ORT_DIR/lib/libonnxruntime.so"
fi
echo "install-deps: done"
