#!/usr/bin/env bash
# Runs every test of the window page: the localisation module under node and
# the page itself in headless chromium, in one run of node's test runner.
# Installs what is missing first, so it works on a fresh machine as root.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_install() {
    export DEBIAN_FRONTEND=noninteractive
    if [ -z "${apt_updated:-}" ]; then
        apt-get update -qq
        apt_updated=1
    fi
    apt-get install -y -qq "$@" >/dev/null
}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    apt_install nodejs npm
fi
# Headless chromium needs no display; its fonts come with the package.
if [ ! -x /usr/bin/chromium ]; then
    apt_install chromium fonts-liberation
fi

# node_modules is reinstalled whenever the lock file differs from the one it
# was installed from.
stamp=node_modules/.installed-from-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
fi

exec node --test tests/ui/
