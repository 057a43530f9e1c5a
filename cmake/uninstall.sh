#!/bin/sh
# make uninstall: removes exactly the files the manifest of the last make
# install lists, below the DESTDIR that install recorded, then the package's
# own doc directory and the directories that install recorded as created by
# it, each once empty (deepest first), then the manifest and the record.
#   cmake/uninstall.sh BUILD_DIR [DESTDIR=dir] [PREFIX=dir]
# DESTDIR= and PREFIX= are passed only when the user gave them; one that
# differs from the recorded value is refused before anything is removed.
set -u
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [DESTDIR=dir] [PREFIX=dir]" >&2
  exit 2
fi
build_dir=$1
shift
manifest=$build_dir/install_manifest.txt
record=$build_dir/install_location.txt

if [ ! -f "$manifest" ]; then
  echo "nothing to uninstall: $manifest is missing (written by make install)"
  exit 1
fi
if [ ! -f "$record" ] || ! grep -q '^DESTDIR=' "$record" || ! grep -q '^PREFIX=' "$record"; then
  echo "make uninstall: refusing: $record does not say where $manifest was installed;" \
    "run make install again first" >&2
  exit 1
fi
recorded_destdir=$(sed -n 's/^DESTDIR=//p' "$record")
recorded_prefix=$(sed -n 's/^PREFIX=//p' "$record")

# Spelt as install.sh records it: absolute, the root as no DESTDIR.
normal_destdir() {
  [ -n "$1" ] || return 0
  d=$(realpath -m -- "$1") || return 1
  [ "$d" = / ] || printf '%s' "$d"
}

for given in "$@"; do
  case $given in
    DESTDIR=*)
      destdir=$(normal_destdir "${given#DESTDIR=}") || exit 1
      if [ "$destdir" != "$recorded_destdir" ]; then
        echo "make uninstall: refusing: the last make install went to DESTDIR='$recorded_destdir'" \
          "(PREFIX='$recorded_prefix'), not DESTDIR='${given#DESTDIR=}'; give that DESTDIR or none" >&2
        exit 1
      fi
      ;;
    PREFIX=*)
      if [ "${given#PREFIX=}" != "$recorded_prefix" ]; then
        echo "make uninstall: refusing: the last make install went to PREFIX='$recorded_prefix'" \
          "(DESTDIR='$recorded_destdir'), not PREFIX='${given#PREFIX=}'; give that PREFIX or none" >&2
        exit 1
      fi
      ;;
    *)
      echo "usage: $0 BUILD_DIR [DESTDIR=dir] [PREFIX=dir]" >&2
      exit 2
      ;;
  esac
done

docdir=
while IFS= read -r file || [ -n "$file" ]; do
  [ -n "$file" ] || continue
  file=$recorded_destdir$file
  if [ -e "$file" ] || [ -L "$file" ]; then
    echo "removing $file"
    rm -f -- "$file" || exit 1
  fi
  case $file in */share/doc/prioscope/*) docdir=${file%/*} ;; esac
done < "$manifest"
if [ -n "$docdir" ] && [ -d "$docdir" ]; then rmdir --ignore-fail-on-non-empty -- "$docdir"; fi
# A child sorts after its parent: in reverse order the deepest go first.
sed -n 's/^DIR=//p' "$record" | LC_ALL=C sort -r | while IFS= read -r dir; do
  dir=$recorded_destdir$dir
  if [ -d "$dir" ] && [ ! -L "$dir" ] && [ -z "$(ls -A -- "$dir")" ]; then
    echo "removing $dir/"
    rmdir -- "$dir" || exit 1
  fi
done || exit 1
rm -f -- "$manifest" "$record"
