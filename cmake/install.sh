#!/bin/sh
# make install: cmake --install (the binary stripped), then where it went
# (DESTDIR made absolute, and PREFIX) and the directories it created recorded
# beside the manifest, so that make uninstall removes the files there and
# nowhere else, and then those directories once empty.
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
manifest=$build_dir/install_manifest$suffix.txt

# cmake --install into $1 as DESTDIR.
install_below() {
  if [ -n "$component" ]; then
    DESTDIR=$1 "${CMAKE:-cmake}" --install "$build_dir" --prefix "$prefix" --strip --component "$component"
  else
    DESTDIR=$1 "${CMAKE:-cmake}" --install "$build_dir" --prefix "$prefix" --strip
  fi
}

# The same directory however it was spelt; the root itself counts as no DESTDIR.
if [ -n "$destdir" ]; then
  destdir=$(realpath -m -- "$destdir") || exit 1
  [ "$destdir" = / ] && destdir=
fi

# Which directories the install will create: its files, learnt from an
# install into a scratch directory, and their parents that do not exist yet.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/prioscope-install.XXXXXX") || exit 1
if ! install_below "$scratch" > /dev/null; then
  rm -rf -- "$scratch"
  exit 1
fi
rm -rf -- "$scratch"
created=
while IFS= read -r file || [ -n "$file" ]; do
  dir=${file%/*}
  while [ -n "$dir" ] && [ ! -d "$destdir$dir" ]; do
    created="$created$dir
"
    dir=${dir%/*}
  done
done < "$manifest"
# Those the last install at the same place created and that are still there.
if [ -f "$record" ] && grep -qxF "DESTDIR=$destdir" "$record" && grep -qxF "PREFIX=$prefix" "$record"; then
  while IFS= read -r dir; do
    [ -n "$dir" ] && [ -d "$destdir$dir" ] && created="$created$dir
"
  done <<PREVIOUS
$(sed -n 's/^DIR=//p' "$record")
PREVIOUS
fi

install_below "$destdir" || exit 1

if ! { printf 'DESTDIR=%s\nPREFIX=%s\n' "$destdir" "$prefix" &&
  printf '%s' "$created" | LC_ALL=C sort -u | sed 's/^/DIR=/'; } > "$record"; then
  echo "make install: cannot record the install location in $record" >&2
  exit 1
fi
