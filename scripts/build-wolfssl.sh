#!/usr/bin/env bash
# Rebuilds Debian's own wolfSSL source package with DTLS 1.3 (Debian's binary package lacks it)
# into a private prefix. Does nothing when a matching build is already installed there.
#   build-wolfssl.sh [--stock|--fuzz] [deps-prefix]
# --fuzz builds the patched library with clang 14, AddressSanitizer and libFuzzer's coverage into
# <deps-prefix>/wolfssl-fuzz, for the fuzzers of its record layer (scripts/fuzz.sh); its stamp names
# the patches' digest, so a changed patch rebuilds it.
# --stock builds the same source with Debian's patches only and the library's own 64-record replay
# window, into <deps-prefix>/wolfssl-stock: what an access point may well run. Only the tests link
# it (a second test access point), never the client.
set -euo pipefail
patches=$(cd "$(dirname "$0")" && pwd)/wolfssl-patches
stock=0
fuzz=0
if [ "${1:-}" = "--stock" ]; then
  stock=1
  shift
elif [ "${1:-}" = "--fuzz" ]; then
  fuzz=1
  shift
fi
deps=${1:-/opt/edge-client-deps}
# The stamp names the build's options and patches: a new set rebuilds.
if [ "$stock" = 1 ]; then
  prefix=$deps/wolfssl-stock
  stamp="$prefix/.edge-build-stock-v1"
elif [ "$fuzz" = 1 ]; then
  prefix=$deps/wolfssl-fuzz
  stamp="$prefix/.edge-build-fuzz-$(cat "$patches"/*.patch "$0" | sha256sum | cut -c1-16)"
else
  prefix=$deps/wolfssl
  stamp="$prefix/.edge-build-v9"
fi
[ -f "$stamp" ] && exit 0

have_src() { apt-get source --print-uris wolfssl >/dev/null 2>&1; }
if ! have_src; then
  # No source entry for this release yet: add one for bookworm and its security updates.
  cat > /etc/apt/sources.list.d/edge-client-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get update -qq
fi

work=$(mktemp -d)
stage="$(dirname "$prefix")/.$(basename "$prefix")-stage"  # on the prefix's file system, so the swap is a rename
trap 'rm -rf "$work" "$stage"' EXIT
cd "$work"
apt-get source -qq --download-only wolfssl >/dev/null
dpkg-source -x --no-check ./wolfssl_*.dsc src >/dev/null
cd src
# Our own fixes on top of Debian's (each file says why). One that no longer applies stops the build:
# a library without it would fail at run time instead. The stock build takes none.
if [ "$stock" = 0 ]; then
  for p in "$patches"/*.patch; do
    if ! patch -p1 --forward --silent < "$p"; then
      echo "build-wolfssl.sh: $(basename "$p") does not apply to $(basename "$work"/wolfssl_*.dsc)" >&2
      exit 1
    fi
  done
fi
[ -x configure ] || autoreconf -fi >/dev/null 2>&1
# The options are those the client needs: DTLS 1.3 and TLS 1.3 clients with a 1500-byte DTLS MTU,
# the session and certificate APIs of OpenSSL's shape, and no -Werror (GCC 12 warns in 5.5.x).
# The record layer's ciphers use the processor's AES-NI, PCLMULQDQ and AVX instructions where present
# (chosen at run time; plain C otherwise): in C, AES-GCM alone caps the tunnel far below the link.
# The DTLS replay window holds 4096 records (128 words) instead of 64: at tunnel rates a path that
# reorders by a few milliseconds moves records by hundreds of numbers, and a record behind the window
# is dropped as a replay. Every record in order shifts the whole window, so it stays a few thousand.
# Each session keeps record-sized input and output buffers of its own (LARGE_STATIC_BUFFERS): without
# them every record is read and written through a buffer allocated, zeroed and freed for it alone.
# The stock build keeps the library's own window.
window="-DWOLFSSL_DTLS_WINDOW_WORDS=128"
[ "$stock" = 1 ] && window=""
instrument=""
if [ "$fuzz" = 1 ]; then
  export CC=clang-14
  instrument="-fsanitize=fuzzer-no-link,address"
fi
CFLAGS="-O2 -g -DWOLFSSL_MAX_MTU=1500 $window -DLARGE_STATIC_BUFFERS -Wno-error $instrument" \
./configure --prefix="$prefix" --disable-static --enable-shared \
  --enable-dtls --enable-dtls13 --enable-dtls-mtu --enable-tls13 --enable-opensslextra \
  --enable-certgen --enable-session-ticket --enable-sni --enable-alpn --enable-secure-renegotiation \
  --enable-supportedcurves --enable-aesgcm --enable-chacha --enable-poly1305 --enable-hkdf \
  --enable-ecc --enable-curve25519 --enable-aesni --enable-intelasm \
  --enable-debug=no --disable-examples --disable-crypttests >/dev/null
make -j"${EDGE_JOBS:-$(nproc)}" >/dev/null
# Installed beside the old build and swapped in at once: builds running meanwhile keep a whole one.
rm -rf "$stage"
make install DESTDIR="$stage" >/dev/null
touch "$stage$stamp"
rm -rf "$prefix.old"
[ -d "$prefix" ] && mv "$prefix" "$prefix.old"
mv "$stage$prefix" "$prefix"
rm -rf "$prefix.old"
echo "wolfSSL with DTLS 1.3$([ "$stock" = 1 ] && echo " (stock)")$([ "$fuzz" = 1 ] && echo " (for the fuzzers)") installed in $prefix"
