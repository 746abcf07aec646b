#!/bin/bash
# Builds the Debian packages of ncbridge for amd64 and i386 and checks them:
# contents, control fields, lintian, the systemd unit, and a round trip of
# installing, running and purging each architecture's packages.
#
#   .ci/packages.sh [SOURCE_TREE] [OUTPUT_DIR] [AMD64_BUILD I386_BUILD]
#
# SOURCE_TREE defaults to the tree holding this script, OUTPUT_DIR to
# SOURCE_TREE/build/packages; the .deb files land in OUTPUT_DIR, the builds
# in OUTPUT_DIR/build, unless two build trees that the tests already built
# are named: then their programs are packed as they are. Runs as root on Debian 12 and installs what it needs
# from Debian's archive. The packages are built by scripts/package.sh, as
# the README tells users to build them.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(realpath "${1:-$here/..}")
out=$(realpath -m "${2:-$src/build/packages}")
declare -A prebuilt=()
[ $# -ge 4 ] && prebuilt=([amd64]=$(realpath "$3") [i386]=$(realpath "$4"))
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

say() { printf '\n== %s\n' "$*"; }

# --- tools ------------------------------------------------------------------
say "tools"
install_missing() { "$here/../scripts/install-packages.sh" "$@"; }
apt=(apt-get -o DPkg::Lock::Timeout=300 -y -q)
install_missing lintian man-db mandoc groff-base systemd logrotate acl

# --- checks -----------------------------------------------------------------
passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...: one counted check
    local what=$1
    shift
    local log
    if log=$("$@" 2>&1); then
        passed=$((passed + 1))
        echo "ok: $what"
    else
        failed=$((failed + 1))
        echo "FAILED: $what"
        [ -n "$log" ] && printf '%s\n' "$log" | sed 's/^/    /'
    fi
    return 0
}
quiet() {  # succeeds when COMMAND succeeds and prints nothing
    local log
    log=$("$@" 2>&1) || { printf '%s\n' "$log"; return 1; }
    [ -z "$log" ] || { printf '%s\n' "$log"; return 1; }
}
has_line() { grep -qxF -- "$2" <<<"$1" || { echo "missing: $2"; return 1; }; }
lacks() { ! grep -E -- "$2" <<<"$1" || { echo "unexpected: $2"; return 1; }; }
elf_class() {  # prints 32 or 64
    case $(od -An -tx1 -j4 -N1 "$1" | tr -d ' ') in 01) echo 32 ;; 02) echo 64 ;; *) echo none ;; esac
}

say "manual pages"
for page in ncbridge.1 ncbridge-status.1; do
    check "$page: mandoc -T lint is clean" quiet mandoc -T lint -W warning "$src/doc/$page"
    check "$page: groff -ww -z -man is clean" quiet groff -ww -z -man "$src/doc/$page"
    check "$page: man -l renders it without warnings" \
        bash -c "MANWIDTH=80 man --warnings -l '$src/doc/$page' 2>&1 >/dev/null | (! grep .)"
done

# --- build ------------------------------------------------------------------
mkdir -p "$out"
rm -f "$out"/ncbridge*.deb
for arch in amd64 i386; do
    say "build $arch"
    check "scripts/package.sh $arch" env NCBRIDGE_PACKAGE_BUILD="${prebuilt[$arch]:-}" \
        "$src/scripts/package.sh" "$arch" "$out"
done
version=$(sed -n 's/^project(ncbridge VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")
# Kernels without 32-bit support run the i386 program under qemu.
if /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    i386_runner=""
else
    install_missing qemu-user
    i386_runner=qemu-i386
fi

# --- the packages -----------------------------------------------------------
for arch in amd64 i386; do
    say "packages $arch"
    bridge="$out/ncbridge_${version}_${arch}.deb"
    standin="$out/ncbridge-standin_${version}_${arch}.deb"
    check "ncbridge_${version}_${arch}.deb and its stand-in exist" test -f "$bridge" -a -f "$standin"
    [ -f "$bridge" ] && [ -f "$standin" ] || continue

    for deb in "$bridge" "$standin"; do
        name=$(dpkg-deb -f "$deb" Package)
        check "$name: Architecture $arch" test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
        depends=$(dpkg-deb -f "$deb" Depends)
        echo "   $name depends: $depends"
        check "$name: Depends from shlibdeps (libc6, libstdc++6)" \
            bash -c "grep -q 'libc6 (>=' <<<'$depends' && grep -q 'libstdc++6' <<<'$depends'"
        # Biarch copies (libc6-i386, lib32stdc++6) would mean the wrong
        # libraries were looked up; libfwlib32 belongs to no package.
        check "$name: no biarch or controller library in Depends" lacks "$depends" 'i386|lib32|fwlib'
        if [ "$name" = ncbridge ]; then
            check "ncbridge: Depends on Nettle (the audit trail's SHA-256)" grep -q 'libnettle8' <<<"$depends"
            # ncbridge-status reads compressed transfer logs with zlib.
            check "$name: Depends on zlib1g, for ncbridge-status" grep -q 'zlib1g' <<<"$depends"
            # The records' copies in the journal, and ncbridge-status --journal.
            check "$name: Depends on libsystemd0, for the journal" grep -q 'libsystemd0' <<<"$depends"
        fi
        check "$name: Maintainer and Description" \
            test -n "$(dpkg-deb -f "$deb" Maintainer)" -a -n "$(dpkg-deb -f "$deb" Description)"
    done

    contents=$(dpkg-deb -c "$bridge" | awk '{print $6}')
    for path in ./usr/bin/ncbridge ./usr/share/man/man1/ncbridge.1.gz \
        ./usr/bin/ncbridge-status ./usr/share/man/man1/ncbridge-status.1.gz \
        ./lib/systemd/system/ncbridge@.service ./usr/lib/sysusers.d/ncbridge.conf \
        ./usr/lib/tmpfiles.d/ncbridge.conf ./etc/ncbridge/ttyUSB0.conf ./etc/logrotate.d/ncbridge \
        ./usr/share/doc/ncbridge/copyright ./usr/share/doc/ncbridge/changelog.gz \
        ./usr/share/doc/ncbridge/README.md \
        ./usr/share/doc/ncbridge/examples/70-ncbridge-names.rules \
        ./usr/share/doc/ncbridge/examples/ncbridge-alerts.yml ./usr/share/ncbridge/consoles/ncbridge.html \
        ./usr/lib/systemd/catalog/ncbridge.catalog; do
        check "ncbridge contains $path" has_line "$contents" "$path"
    done
    if [ "$arch" = i386 ]; then
        check "ncbridge contains the 32-bit system call drop-in" \
            has_line "$contents" ./lib/systemd/system/ncbridge@.service.d/32bit.conf
    fi
    check "ncbridge holds no controller library and nothing in /usr/local" \
        lacks "$contents" 'fwlib|^\./usr/local/'
    check "ncbridge marks its /etc files as conffiles" bash -c \
        "diff <(dpkg-deb -c '$bridge' | awk '\$6 ~ /^\.\/etc\/.*[^/]\$/ {print substr(\$6, 2)}' | sort) \
              <(dpkg-deb -I '$bridge' conffiles | sort)"
    check "ncbridge has postinst, prerm and postrm" bash -c \
        "dpkg-deb -I '$bridge' | grep -q ' postinst ' && dpkg-deb -I '$bridge' | grep -q ' prerm ' && dpkg-deb -I '$bridge' | grep -q ' postrm '"

    scontents=$(dpkg-deb -c "$standin" | awk '{print $6}')
    check "ncbridge-standin contains libfwlib32.so.1 in its private directory" \
        has_line "$scontents" ./usr/lib/ncbridge/standin/libfwlib32.so.1
    check "ncbridge-standin puts nothing on the system's library path" \
        lacks "$scontents" '^\./(usr/)?lib/(.*-linux-gnu/)?libfwlib|^\./usr/local/|\.so$'

    root=$(mktemp -d)
    dpkg-deb -x "$bridge" "$root"
    want=$([ "$arch" = i386 ] && echo 32 || echo 64)
    check "ncbridge is a $want-bit program" test "$(elf_class "$root/usr/bin/ncbridge")" = "$want"
    check "ncbridge carries no RPATH/RUNPATH" bash -c "! readelf -d '$root/usr/bin/ncbridge' | grep -E 'RPATH|RUNPATH'"
    check "ncbridge-status is a $want-bit program" test "$(elf_class "$root/usr/bin/ncbridge-status")" = "$want"
    # It reads files only: no controller library, no RPATH.
    check "ncbridge-status needs no controller library and carries no RPATH/RUNPATH" \
        bash -c "! readelf -d '$root/usr/bin/ncbridge-status' | grep -E 'RPATH|RUNPATH|fwlib'"
    rm -rf "$root"

    check "lintian finds no errors in the $arch packages" \
        lintian --fail-on error --display-level '>=warning' "$bridge" "$standin"
done

# --- install, run, verify, purge -------------------------------------------

if dpkg-query -W -f='${db:Status-Abbrev}' ncbridge 2>/dev/null | grep -q '^ii'; then
    echo "ncbridge is installed on this machine: install round trip skipped"
else
    trap '"${apt[@]}" purge ncbridge ncbridge-standin >/dev/null 2>&1 || true' EXIT
    for arch in amd64 i386; do
        say "install round trip $arch"
        export NCB_RUN=""
        [ "$arch" = i386 ] && NCB_RUN=$i386_runner
        # As the README installs them: apt-get must find every dependency.
        check "apt-get install ./ncbridge_${version}_${arch}.deb and its stand-in" \
            "${apt[@]}" install "$out/ncbridge_${version}_${arch}.deb" "$out/ncbridge-standin_${version}_${arch}.deb"
        check "postinst created the user ncbridge in dialout" bash -c "id -nG ncbridge | grep -qw dialout"
        check "postinst created the library log for it" \
            bash -c "[ \"\$(stat -c %U /var/log/foces32.log)\" = ncbridge ]"
        check "systemd-analyze verify ncbridge@ttyUSB0.service" \
            quiet systemd-analyze verify --man=no ncbridge@ttyUSB0.service
        check "systemd-analyze verify an instance named by /dev/serial/by-id" \
            quiet systemd-analyze verify --man=no \
            "ncbridge@$(systemd-escape serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0).service"
        check "the unit's exposure stays at most 2.0" \
            systemd-analyze security --offline=true --threshold=20 ncbridge@ttyUSB0.service
        # shellcheck disable=SC2016
        check "the installed program downloads temp.txt through the stand-in" bash -c '
            cd "$(mktemp -d)" && printf "%%\nO1234\nM30\n%%\n" > temp.txt &&
            out=$(LD_LIBRARY_PATH=/usr/lib/ncbridge/standin $NCB_RUN /usr/bin/ncbridge --nonserial) &&
            grep -qx "CncAdapter::download_file(): download nc file success." <<<"$out" &&
            test -f virtual_cnc/O1234'
        # shellcheck disable=SC2016
        check "the installed ncbridge-status reads a metrics file and a compressed transfer log" bash -c '
            dir=$(mktemp -d) && mkdir -p "$dir/m" "$dir/s/ttyUSB0" &&
            printf "ncbridge_line_up{line=\"/dev/ttyUSB0\"} 1\n" > "$dir/m/ncbridge-ttyUSB0.prom" &&
            printf "{\"time\":\"2026-01-02T03:04:05Z\",\"program\":\"O1234\",\"outcome\":\"delivered\"}\n" |
                gzip > "$dir/s/ttyUSB0/transfers.log.1.gz" &&
            $NCB_RUN /usr/bin/ncbridge-status --metrics-dir "$dir/m" --state-dir "$dir/s" | grep -q "^ttyUSB0 " &&
            $NCB_RUN /usr/bin/ncbridge-status --state-dir "$dir/s" O1234 | grep -q "1 transfer of O1234"'
        if [ "$arch" = i386 ] && [ -n "$i386_runner" ]; then
            check "qemu-i386 with LD_TRACE_LOADED_OBJECTS=1 shows the library used, as the README says" bash -c \
                'LD_LIBRARY_PATH=/usr/lib/ncbridge/standin qemu-i386 -E LD_TRACE_LOADED_OBJECTS=1 /usr/bin/ncbridge |
                 grep -q "libfwlib32.so.1 => /usr/lib/ncbridge/standin/libfwlib32.so.1"'
        fi
        if ! ldconfig -p | grep -q libfwlib32; then
            check "without LD_LIBRARY_PATH the stand-in is not found" bash -c \
                'cd "$(mktemp -d)"; err=$($NCB_RUN /usr/bin/ncbridge --nonserial 2>&1); [ $? -eq 127 ] && grep -q libfwlib32.so.1 <<<"$err"'
        fi
        # shellcheck disable=SC2016
        check "after the unit's ExecStartPre the service user may replace files in the metrics folder" bash -c '
            sed -n "s/^ExecStartPre=[-+]*//p" /lib/systemd/system/ncbridge@.service |
                while read -r command; do $command >/dev/null 2>&1 || true; done
            runuser -u ncbridge -- sh -c "cd /var/lib/prometheus/node-exporter && : > .probe && mv .probe ncbridge-ttyUSB0.prom"'
        # A working directory as systemd makes it, with an audit trail in it.
        install -d -m 0750 -o ncbridge -g ncbridge /var/lib/ncbridge/ttyUSB0
        runuser -u ncbridge -- sh -c 'echo "{}" >> /var/lib/ncbridge/ttyUSB0/transfers.log'
        # The newest rotated file stays plain (delaycompress): a restarting
        # bridge reads it.
        check "logrotate rotates transfers.log by the package's rule" bash -c \
            'logrotate -f -s "$(mktemp)" /etc/logrotate.d/ncbridge &&
             test -f /var/lib/ncbridge/ttyUSB0/transfers.log.1 && ! test -e /var/lib/ncbridge/ttyUSB0/transfers.log'
        check "apt-get purge ncbridge ncbridge-standin" "${apt[@]}" purge ncbridge ncbridge-standin
        check "purge removed the unit, settings, working directories and metrics files" bash -c \
            "! test -e /lib/systemd/system/ncbridge@.service -o -e /etc/ncbridge -o -e /var/lib/ncbridge \
                -o -e /var/lib/prometheus/node-exporter/ncbridge-ttyUSB0.prom"
    done
    trap - EXIT
fi

echo
ls -l "$out"/*.deb
echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
