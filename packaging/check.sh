#!/usr/bin/env bash
# Builds every artefact a user installs and checks each as its users would:
# the manual page (mandoc's lint, one rendering by man), `cmake --install`,
# the .deb (lintian, then the unpacked program through a split and a join)
# and the Windows zip (its files, then its 64-bit cleave.exe through a split
# and a join under Wine). Run from the source folder; .ci/run calls it after
# the Windows builds. JOBS bounds the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
scratch=$(mktemp -d)
cleanup() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  tools=(lintian dpkg-dev file mandoc man-db groff-base)
  export DEBIAN_FRONTEND=noninteractive
  apt=(apt-get -o DPkg::Lock::Timeout=600)
  "${apt[@]}" install -y -qq --no-install-recommends "${tools[@]}" >/dev/null ||
    { "${apt[@]}" update -qq && "${apt[@]}" install -y -qq --no-install-recommends "${tools[@]}" >/dev/null; }
fi

fail() {
  echo "packaging: $*" >&2
  exit 1
}

# run_until_fini DIR ANSWERS PROGRAM... runs PROGRAM in DIR with ANSWERS as
# its input, waits up to two minutes for "fini" (cleave then idles until it
# is stopped), and stops it. Any other output, or none, fails the check.
run_until_fini() {
  local dir=$1 answers=$2
  shift 2
  printf '%s' "$answers" >"$scratch/answers"
  # Made before the poll starts, so that its first looks find them (empty).
  : >"$scratch/out"
  : >"$scratch/err"
  (cd "$dir" && exec "$@" <"$scratch/answers" >"$scratch/out" 2>"$scratch/err") &
  local pid=$! waited=0
  until grep -q 'fini' "$scratch/out" || grep -q . "$scratch/err" || ! kill -0 "$pid" 2>/dev/null; do
    sleep 0.2
    waited=$((waited + 1))
    [ "$waited" -lt 600 ] || break
  done
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! grep -q 'fini' "$scratch/out" || grep -q . "$scratch/err"; then
    echo "--- output:" >&2
    cat "$scratch/out" "$scratch/err" >&2
    fail "$* in $dir did not end in fini"
  fi
}

# split_and_join NAME PROGRAM... splits a 40 MiB file of random bytes into
# 15 MiB parts (menu answer 3), joins it back from its .c00 after removing
# it, and compares.
split_and_join() {
  local name=$1
  shift
  local dir="$scratch/$name"
  mkdir "$dir"
  head -c $((40 * 1024 * 1024 + 12345)) /dev/urandom >"$dir/original"
  cp "$dir/original" "$dir/data.bin"
  run_until_fini "$dir" $'3\n' "$@" data.bin
  if [ ! -f "$dir/data.bin.c00" ] || [ ! -f "$dir/data.bin.c0002" ]; then fail "$name: the split gave no set"; fi
  echo "$name split: $(cd "$dir" && stat -c '%n (%s bytes)' data.bin.c* | tr '\n' ' ')"
  rm "$dir/data.bin"
  run_until_fini "$dir" '' "$@" data.bin.c00
  cmp "$dir/original" "$dir/data.bin" || fail "$name: the joined file differs"
  echo "$name join: data.bin is the original, byte for byte"
}

echo "== the Linux build for packaging, with Debian's hardening flags"
# CXXFLAGS and LDFLAGS are given as cache entries, not through the
# environment: CMake reads those only when it first configures a folder,
# and build-deb may exist already from the README's own .deb command.
# CPPFLAGS come through the environment, as a packager's build passes them
# (-D_FORTIFY_SOURCE is among them): the build takes them in itself, at
# every configure, and lintian below tells when the fortified functions
# are missing.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS="$(dpkg-buildflags --get CPPFLAGS)" cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=None -DCLEAVE_TESTS=OFF \
  -DCLEAVE_WERROR=ON -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build-deb -j "$jobs"
# Fortified calls (__snprintf_chk and the like) show that -D_FORTIFY_SOURCE
# from CPPFLAGS reached the compiler.
# The list is matched whole: grep -q would stop reading at its first
# match, and the write into the closed pipe fail the pipeline (pipefail)
# at random.
fortified=$(nm -D --undefined-only build-deb/cleave | grep -v '__stack_chk' | grep '_chk@' || true)
[ -n "$fortified" ] || fail "the program calls no fortified functions: CPPFLAGS were lost"
# The one version every artefact must show: the project() line's.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-deb/CMakeCache.txt)
[ -n "$version" ] || fail "no project version in the build"
echo "version $version"

echo "== the manual page: mandoc -T lint, groff -ww, then man -l"
# mandoc checks each cross reference against its own database, which Debian
# does not build (its pages are indexed by man-db): those notes say nothing
# about the page and are left out. Anything else fails the check.
lint=$(mandoc -T lint build-deb/cleave.1 2>&1) || true
echo "${lint:-(no messages)}"
if grep -v 'outdated mandoc.db lacks' <<<"$lint" | grep -q .; then
  fail "mandoc found faults in the manual page"
fi
# groff with every warning on: any of them fails the page too.
groff_warnings=$(groff -ww -man -z build-deb/cleave.1 2>&1) || fail "groff could not render the manual page"
[ -z "$groff_warnings" ] || { echo "$groff_warnings" >&2; fail "groff warns about the manual page"; }
MANWIDTH=80 man -l build-deb/cleave.1 >"$scratch/page.txt" 2>"$scratch/page.err"
[ ! -s "$scratch/page.err" ] || { cat "$scratch/page.err" >&2; fail "man -l complained"; }
# Words run together, which no renderer warns of (a font macro given a
# sentence as its arguments joins them without spaces): a run of twenty
# letters, or a word glued to a closing parenthesis.
if grep -nE '[[:lower:]]{20,}|[[:alpha:]][)][,;.:]?[[:alpha:]]' "$scratch/page.txt" >&2; then
  fail "the manual page runs words together"
fi
grep -qF "cleave $version" "$scratch/page.txt" || fail "the manual page does not show version $version"
echo "man -l: $(wc -l <"$scratch/page.txt") lines; it begins:"
head -8 "$scratch/page.txt"

echo "== cmake --install --prefix"
cmake --install build-deb --prefix "$scratch/prefix" >/dev/null
for f in bin/cleave share/man/man1/cleave.1.gz share/doc/cleave/copyright share/doc/cleave/changelog.gz; do
  [ -f "$scratch/prefix/$f" ] || fail "cmake --install put no $f"
done
(cd "$scratch/prefix" && find . -type f | sort)

echo "== the .deb"
(cd build-deb && cpack -G DEB >/dev/null)
deb=$(ls build-deb/cleave_"$version"_*.deb) || fail "no .deb of version $version"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
# lintian warns when run as root; it runs as the user nobody, on a copy
# that nobody can read, and from inside that folder: lintian changes back into the folder
# it was started in, which nobody cannot enter when the checkout lies in a
# private folder (a home of mode 0750, a mktemp -d).
mkdir "$scratch/lintian"
cp "$deb" "$scratch/lintian/"
chmod -R a+rX "$scratch"
chmod 1777 "$scratch/lintian"  # nobody's home for the run
lint_as=()
if [ "$(id -u)" = 0 ]; then
  lint_as=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$scratch/lintian" TMPDIR="$scratch/lintian")
  "${lint_as[@]}" test -r "$scratch/lintian/$(basename "$deb")" ||
    fail "nobody cannot reach $scratch: let TMPDIR name a folder that everyone may enter"
fi
# Every tag, from errors down to pedantic ones and the experimental: with
# --pedantic alone this lintian shows no info tags, the hardening tags among
# them.
echo "lintian --info --display-level '>=pedantic' --display-experimental:"
(cd "$scratch/lintian" && "${lint_as[@]}" lintian --info --display-level '>=pedantic' --display-experimental \
  --fail-on error "$(basename "$deb")") | tee "$scratch/lintian.out" || fail "lintian found errors"
echo "(end of lintian's output)"
# Debian builds packages hardened; a tag about it means a flag went missing.
if grep -q 'hardening-' "$scratch/lintian.out"; then fail "the program lacks hardening lintian looks for"; fi
dpkg-deb -x "$deb" "$scratch/root"
split_and_join deb "$scratch/root/usr/bin/cleave"

echo "== the Windows zip"
# configure_windows FOLDER PROCESSOR OPTIONS... configures a Windows build,
# naming the toolchain only for a new folder (CMake warns about it after).
configure_windows() {
  local folder=$1 processor=$2
  shift 2
  local toolchain=()
  [ -f "$folder/CMakeCache.txt" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="cmake/mingw-w64-$processor.cmake")
  cmake -S . -B "$folder" "${toolchain[@]}" -DCLEAVE_WERROR=ON "$@" >/dev/null
  cmake --build "$folder" -j "$jobs"
}
configure_windows build-win32 i686
configure_windows build-win x86_64 -DCLEAVE_ZIP_ALSO=build-win32
(cd build-win && cpack -G ZIP >/dev/null)
zip=$(realpath build-win/cleave-"$version"-windows.zip) || fail "no Windows zip of version $version"
mkdir "$scratch/zip"
(cd "$scratch/zip" && cmake -E tar xf "$zip")
top="$scratch/zip/$(basename "$zip" .zip)"
(cd "$scratch/zip" && find . -type f -exec file {} + | sort)
file "$top/64-bit/cleave.exe" | grep -q 'PE32+ executable.*x86-64' || fail "no 64-bit cleave.exe in the zip"
file "$top/32-bit/cleave.exe" | grep -q 'PE32 executable.*80386' || fail "no 32-bit cleave.exe in the zip"
for f in README.txt LICENSE.txt; do
  [ "$(grep -c $'\r$' "$top/$f")" = "$(wc -l <"$top/$f")" ] || fail "$f has lines without CRLF"
done

echo "== the zip's 64-bit cleave.exe under Wine, in a prefix of its own"
export WINEPREFIX="$scratch/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
timeout 300 wineboot -i >/dev/null 2>&1 || true
split_and_join wine wine "$top/64-bit/cleave.exe"
echo "packaging: every artefact checked"
