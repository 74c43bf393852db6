#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on a Debian
# machine. Idempotent and quiet: when everything is present it does nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  qtbase5-dev libqt5concurrent5
  libcurl4-openssl-dev libssl-dev
  libboost-dev libboost-filesystem-dev libboost-system-dev
  libbz2-dev bzip2
  libabsl-dev libsparsehash-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  python3
  # Real servers the request engine is tested against, and curl for its
  # benchmark.
  nginx-light tinyproxy dante-server microsocks openssl curl ca-certificates
  # The Secret Service that keeps the key of secrets at rest, tested in a
  # private session bus.
  libsecret-1-0 gnome-keyring dbus
  # Desktop integration: the autostart entry is checked by
  # desktop-file-validate; gio sets the folder icon GTK file managers show.
  desktop-file-utils libglib2.0-bin
  # The WebDAV server the credentials' server probe is tested against, and
  # an independent S3 client; patch for the S3 test server's fixes.
  rclone patch
  # The drive: libfuse 3 and fusermount3; s3fs is the drive the benchmarks
  # compare it with; getfattr reads a file's upload state.
  fuse3 libfuse3-dev s3fs attr
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# The S3 test server runs on Node.js 20 or later (its dependencies require
# it): Debian's nodejs and npm when the machine has no node at all.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# moto (an S3 server that checks signatures) and botocore (an independent
# SigV4 signer) come with this machine image's Python; the registries these
# machines reach do not offer them, so they are checked, never installed.
if ! python3 -c 'import moto, boto3, botocore' 2>/dev/null; then
  echo "setup: python3 ($(command -v python3)) lacks moto, boto3 or botocore;" \
       "the S3 signing tests need the machine image's Python" >&2
  exit 1
fi

# The S3 test server: the @20minutes/s3rver fork pinned by
# tests/support/s3rver/package-lock.json, installed from the registry by
# `npm ci` when the lock file or the patch changed since the last install,
# then patched (s3rver-4.0.4.patch) on the fresh copy: its head lists what it
# mends and adds (ListMultipartUploads and AbortMultipartUpload among them).
# The patch is checked: a hunk that no longer applies stops the setup; once
# applied it is left alone.
s3rver_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/support/s3rver"
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 20)); then
  echo "setup: node $(node --version) is too old for the S3 test server (needs 20 or later)" >&2
  exit 1
fi
lock_sum=$(cat "$s3rver_dir/package-lock.json" "$s3rver_dir/s3rver-4.0.4.patch" | sha256sum |
  cut -d' ' -f1)
stamp="$s3rver_dir/node_modules/.korvo-installed"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_sum" ]]; then
  echo "setup: installing the S3 test server (npm ci in tests/support/s3rver)"
  if ! (cd "$s3rver_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error \
        >/dev/null); then
    echo "setup: npm ci failed in $s3rver_dir" >&2
    exit 1
  fi
  echo "$lock_sum" >"$stamp"
fi
server="$s3rver_dir/node_modules/@20minutes/s3rver"
fixes="$s3rver_dir/s3rver-4.0.4.patch"
if ! patch -s -p1 -R --dry-run -f -d "$server" <"$fixes" >/dev/null 2>&1; then
  if ! check=$(patch -p1 -N --dry-run -f -d "$server" <"$fixes" 2>&1); then
    echo "setup: $fixes does not apply to $server:" >&2
    echo "$check" | grep -iE 'checking|hunk|fail|reject' >&2 || echo "$check" >&2
    echo "setup: the installed server is not the pinned 4.0.4 one, or the patch needs mending" >&2
    exit 1
  fi
  echo "setup: patching the S3 test server"
  patch -s -p1 -N -f -d "$server" <"$fixes" >/dev/null
fi
