#!/bin/sh
# make install: cmake --install, then where it went (DESTDIR made absolute, and
# PREFIX) recorded beside the manifest, so that make uninstall removes the files
# there and nowhere else.
#   cmake/install.sh BUILD_DIR PREFIX [DESTDIR [COMPONENT]]
# With a COMPONENT only its files are installed, listed in
# install_manifest_COMPONENT.txt and recorded in install_location_COMPONENT.txt.
# CMAKE names the cmake to run (default: cmake on PATH).
set -u
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: $0 BUILD_DIR PREFIX [DESTDIR [COMPONENT]]" >&2
  exit 2
fi
build_dir=$1 prefix=$2 destdir=${3-} component=${4-}
suffix=${component:+_$component}
record=$build_dir/install_location$suffix.txt

if [ -n "$component" ]; then
  DESTDIR=$destdir "${CMAKE:-cmake}" --install "$build_dir" --prefix "$prefix" --component "$component" || exit 1
else
  DESTDIR=$destdir "${CMAKE:-cmake}" --install "$build_dir" --prefix "$prefix" || exit 1
fi

# The same directory however it was spelt; the root itself counts as no DESTDIR.
if [ -n "$destdir" ]; then
  destdir=$(realpath -m -- "$destdir") || exit 1
  [ "$destdir" = / ] && destdir=
fi
if ! printf 'DESTDIR=%s\nPREFIX=%s\n' "$destdir" "$prefix" > "$record"; then
  echo "make install: cannot record the install location in $record" >&2
  exit 1
fi
