#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  tcl8.6-dev tk8.6-dev
  libcurl4-openssl-dev libssl-dev
  libgumbo-dev libutf8proc-dev libuchardet-dev libzip-dev libvips-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev
  chromium chromium-headless-shell tor microsocks xdg-utils
  xvfb xauth imagemagick xdotool
  fonts-dejavu-core fonts-liberation fonts-noto-core fonts-urw-base35
  clang-format
  # tests/kubernetes_files_test.py reads the Kubernetes files with it.
  python3-yaml
  # The fuzz targets (scripts/fuzz.sh): clang, and libFuzzer with the sanitizer runtimes, which
  # clang only recommends and so does not bring in here.
  clang libclang-rt-14-dev
  # The sources of the locale with a decimal comma that a test builds, to show that no reader of
  # numbers follows the locale.
  locales
  systemd
  # Runs shared by many machines keep their queue in Redis; the tests start a real server.
  redis-server libhiredis-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing missing packages: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
