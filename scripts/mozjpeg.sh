#!/usr/bin/env bash
# mozjpeg 3.2 from the source that the npm package mozjpeg@8.0.0 carries
# (vendor/source/mozjpeg.tar.gz). The package's own install script, which
# downloads binaries, is never run: npm only fetches the tarball, whose
# checksum is checked against the one pinned here.
#
#   mozjpeg.sh fetch DIR     the package's tarball into DIR (fills npm's cache)
#   mozjpeg.sh build PREFIX  fetches, then builds the static library, cjpeg and
#                            djpeg into PREFIX/{lib,include,bin}
set -euo pipefail

PACKAGE=mozjpeg@8.0.0
INTEGRITY=sha512-Ca2Yhah9hG0Iutgsn8MOrAl37P9ThnKsJatjXoWdUO+8X8GeG/6ahvHZrTyqvbs6leMww1SauWUCao/L9qBuFQ==

fetch() {
  local dir=$1
  mkdir -p "$dir"
  local name
  name=$(cd "$dir" && npm pack "$PACKAGE" --prefer-offline --silent --ignore-scripts)
  local got
  got="sha512-$(openssl dgst -sha512 -binary "$dir/$name" | base64 -w0)"
  if [ "$got" != "$INTEGRITY" ]; then
    echo "mozjpeg.sh: $dir/$name is not the pinned $PACKAGE ($got)" >&2
    rm -f "$dir/$name"
    exit 1
  fi
  echo "$dir/$name"
}

build() {
  local prefix=$1
  local work="$prefix/work"
  rm -rf "$work"
  mkdir -p "$work" "$prefix/lib" "$prefix/include" "$prefix/bin"
  local package
  package=$(fetch "$work")
  tar -xzf "$package" -C "$work" package/vendor/source/mozjpeg.tar.gz
  tar -xzf "$work/package/vendor/source/mozjpeg.tar.gz" -C "$work"
  (
    cd "$work/mozjpeg"
    autoreconf -fi >autoreconf.log 2>&1 || { cat autoreconf.log >&2; exit 1; }
    # The system's compiler and flags only: the sanitizer and fuzz builds
    # link the same plain library.
    env -u CFLAGS -u CPPFLAGS -u LDFLAGS CC=cc ./configure --enable-static --disable-shared --with-pic \
      >configure.log 2>&1 || { cat configure.log >&2; exit 1; }
    # The SIMD routines are a library of their own that libjpeg.la takes in.
    { make -C simd -j "${MOZJPEG_JOBS:-4}" && make -j "${MOZJPEG_JOBS:-4}" libjpeg.la cjpeg djpeg; } >make.log 2>&1 ||
      { grep -B5 -m5 -E 'error|\*\*\*' make.log >&2; exit 1; }
    cp .libs/libjpeg.a "$prefix/lib/"
    cp jpeglib.h jconfig.h jmorecfg.h jerror.h "$prefix/include/"
    cp cjpeg djpeg "$prefix/bin/"
  )
  rm -rf "$work"
}

case "${1:-}" in
  fetch) fetch "${2:?mozjpeg.sh fetch DIR}" ;;
  build) build "${2:?mozjpeg.sh build PREFIX}" ;;
  *) sed -n '2,9p' "$0" >&2; exit 2 ;;
esac
