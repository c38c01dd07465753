#!/usr/bin/env bash
# Makes the Debian package from a Release build folder, unpacks it into a temporary root and
# checks what it installs: the stripped program runs and answers --version and --help, the
# desktop entry and the AppStream file validate, the icons and the manual page are there,
# and the dependencies were computed from the binary.
#   scripts/check-package.sh <build folder>
# Needs dpkg-dev, file, appstream and desktop-file-utils (scripts/setup.sh test).
set -uo pipefail
build=$(cd "${1:?usage: check-package.sh <build folder>}" && pwd)
app_id=com.quibel.ActivitiesProxy

passed=0
failed=0
check() {
    local name=$1
    shift
    if "$@"; then
        echo "ok: $name"
        passed=$((passed + 1))
    else
        echo "FAILED: $name" >&2
        failed=$((failed + 1))
    fi
}
finish() {
    echo "package: ${passed} passed, ${failed} failed"
    [ "$failed" -eq 0 ]
    exit
}

rm -f "$build"/quibel-proxy_*.deb
if ! (cd "$build" && cpack -G DEB >cpack.log 2>&1); then
    cat "$build/cpack.log" >&2
    check "cpack makes the package" false
    finish
fi
debs=("$build"/quibel-proxy_*.deb)
deb=${debs[0]}
echo "package: $(basename "$deb")"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
check "dpkg-deb unpacks the package" dpkg-deb -x "$deb" "$unpacked"
exe=$unpacked/usr/bin/quibel-proxy
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"

stripped() { ! readelf -S "$exe" | grep -Eq '\.symtab|\.debug_'; }
answers() { # expected exit status, text expected on stdout, arguments
    local want=$1 text=$2 out status
    shift 2
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 10 "$exe" "$@" </dev/null 2>/dev/null)
    status=$?
    [ "$status" -eq "$want" ] && grep -qF -- "$text" <<<"$out"
}
has_line() { grep -qxF -- "$2" "$1"; }
man_page() { zcat "$1" | grep -q '^\.TH QUIBEL-PROXY 1 '; }

check "the package depends on WebKitGTK 4.1" grep -q 'libwebkit2gtk-4\.1' <<<"$depends"
check "/usr/bin/quibel-proxy is stripped" stripped
check "--version gives the package's version" answers 0 "quibel-proxy $version" --version
check "-V works as --version" answers 0 "quibel-proxy $version" -V
check "--help shows the usage" answers 0 "Usage: quibel-proxy" --help
check "-h works as --help" answers 0 "Usage: quibel-proxy" -h
check "a bad option exits with status 2" answers 2 "" --no-such-option

desktop=$unpacked/usr/share/applications/$app_id.desktop
check "the desktop entry validates" desktop-file-validate "$desktop"
check "the desktop entry has Name[fr]" has_line "$desktop" "Name[fr]=Quibel Activities Proxy"
check "the desktop entry has Comment[fr]" \
    has_line "$desktop" "Comment[fr]=Connectez-vous à votre robot Quibel"
check "the AppStream file validates" \
    appstreamcli validate --no-net "$unpacked/usr/share/metainfo/$app_id.metainfo.xml"
for size in 32 128 256; do
    check "the ${size}px icon is installed" \
        test -s "$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/quibel-proxy.png"
done
check "the manual page is installed" man_page "$unpacked/usr/share/man/man1/quibel-proxy.1.gz"
finish
