#!/usr/bin/env bash
# scripts/bootstrap with every system command replaced by a recording stand-in (no package is installed):
# as root it installs directly, as a user it goes through sudo when there is one, and it stops with a message
# when there is none. Usage: bootstrap_test.sh <repository root>
set -euo pipefail
root=${1:?repository root}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A bin folder with only the stand-ins and the few real tools the script needs, so that a sudo installed on
# this machine is not found when a case has none.
makeBin() { # <folder> <with sudo: yes|no>
    local bin=$1
    mkdir -p "$bin"
    ln -s "$(command -v bash)" "$bin/bash"
    ln -s "$(command -v grep)" "$bin/grep"
    printf '#!/bin/bash\n[ "$1" = -u ] && echo "${FAKE_UID:?}"\n' >"$bin/id"
    # Everything is installed when FAKE_INSTALLED is set, nothing otherwise.
    printf '#!/bin/bash\n[ -n "${FAKE_INSTALLED:-}" ] && echo "install ok installed"\n' >"$bin/dpkg-query"
    printf '#!/bin/bash\necho "apt-get uid=$FAKE_UID $*" >>"$LOG"\n' >"$bin/apt-get"
    printf '#!/bin/bash\necho "systemctl $*" >>"$LOG"\nexit 3\n' >"$bin/systemctl"
    if [ "$2" = yes ]; then
        printf '#!/bin/bash\necho "sudo $*" >>"$LOG"\nFAKE_UID=0 exec "$@"\n' >"$bin/sudo"
    fi
    chmod +x "$bin"/*
}

# name | uid | sudo present | all installed | exit status | log line expected | stderr expected
cases=(
    "user, nothing missing|1000|yes|yes|0||"
    "root without sudo|0|no||0|apt-get uid=0 update -qq|"
    "root with sudo|0|yes||0|apt-get uid=0 update -qq|"
    "user with sudo|1000|yes||0|sudo bash $root/scripts/bootstrap --as-root|installing them through sudo"
    "user without sudo|1000|no||1||run as root (or as a user with sudo) to install them"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name uid sudo installed want wantLog wantErr <<<"$c"
    dir="$work/${name// /-}"
    makeBin "$dir/bin" "$sudo"
    log="$dir/log"
    : >"$log"
    status=0
    env -i PATH="$dir/bin" FAKE_UID="$uid" FAKE_INSTALLED="$installed" LOG="$log" "$dir/bin/bash" "$root/scripts/bootstrap" \
        >"$dir/out" 2>"$dir/err" || status=$?
    [ "$status" = "$want" ] || fail "$name: exit status $status, want $want: $(cat "$dir/err")"
    if [ -n "$wantLog" ]; then
        grep -qxF "$wantLog" "$log" || fail "$name: no '$wantLog' in: $(cat "$log")"
    fi
    if [ -n "$installed" ]; then
        # Nothing to do: no sudo prompt, no package tool.
        [ ! -s "$log" ] || fail "$name: ran $(cat "$log")"
    elif [ "$want" = 0 ]; then
        # Whatever the way in, the packages are installed once, as root.
        [ "$(grep -c '^apt-get uid=0 install' "$log")" = 1 ] || fail "$name: install not run once as root: $(cat "$log")"
    fi
    if grep -q '^apt-get uid=[1-9]' "$log"; then
        fail "$name: apt-get run without root: $(cat "$log")"
    fi
    if [ "$sudo" = yes ] && [ "$uid" = 0 ] && grep -q '^sudo' "$log"; then
        fail "$name: root went through sudo"
    fi
    if [ -n "$wantErr" ]; then
        grep -qF "$wantErr" "$dir/err" || fail "$name: stderr lacks '$wantErr': $(cat "$dir/err")"
    fi
done

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "bootstrap: all cases passed"
