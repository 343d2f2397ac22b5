#!/usr/bin/env bash
# Installs the Debian 12 packages that kestrin needs.
#   install-deps.sh         everything: building, running, testing, benchmarks and fuzzing
#   install-deps.sh --run   only what building and running the programs need
# Idempotent: packages already present are left alone and apt is not touched at all.
set -euo pipefail

mode=${1:---all}
case "$mode" in
  --run | --all) ;;
  *)
    echo "usage: $0 [--run|--all]" >&2
    exit 2
    ;;
esac

# The compiler, the build tools and the libraries the library and the programs link.
packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libcli11-dev nlohmann-json3-dev libplist-dev libssl-dev uuid-dev
  libavahi-core-dev libfmt-dev
)
if [ "$mode" = --all ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-16 libclang-rt-16-dev llvm-16 clang-format
    python3 python3-zeroconf iproute2 util-linux time
    unicode-data
    libdaemon0 libcap2 libdbus-1-3 libexpat1
  )
fi

# The tests run their own avahi-daemon inside a network namespace they create. The package is
# unpacked, not installed: installing it would start a daemon that announces this machine on its
# real network (and enable it for every boot); unpacking runs none of its scripts. The libraries
# it links against are the ordinary packages above.
avahi_dir=/opt/kestrin-test/avahi-daemon

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  apt_updated=1
fi

if [ "$mode" = --all ] && [ ! -x "$avahi_dir/usr/sbin/avahi-daemon" ]; then
  echo "unpacking avahi-daemon into $avahi_dir"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  [ -n "${apt_updated:-}" ] || "${sudo_cmd[@]}" apt-get update -qq
  # The daemon must match the installed core library exactly, as the package's own dependency
  # says.
  version=$(dpkg-query -W -f='${Version}' libavahi-core7)
  download=$(mktemp -d)
  (cd "$download" && apt-get download -qq -o APT::Sandbox::User=root "avahi-daemon=$version")
  "${sudo_cmd[@]}" mkdir -p "$avahi_dir"
  "${sudo_cmd[@]}" dpkg-deb -x "$download"/avahi-daemon_*.deb "$avahi_dir"
  rm -rf "$download"
fi
