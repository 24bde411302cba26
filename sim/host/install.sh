#!/bin/sh
# Installs the host-program stand-ins inside a test host: sh install.sh SOURCE_FOLDER
# Each stand-in replaces the machine's program of the same name in every folder of the default
# PATH where one exists, and is put in /usr/bin and /usr/sbin (/bin and /sbin link there), so it
# wins both by name and by absolute path. The machine's own program is kept in
# /usr/lib/wyn-sim/real/ for the stand-ins that hand calls on (ps, df, mount, umount).
set -eu
src=$1
lib=/usr/lib/wyn-sim
marker="# wyn-sim stand-in"

if [ ! -f /run/wyn-testhost ]; then
    echo "install.sh: not inside a test host; refusing to replace the machine's programs" >&2
    exit 1
fi

mkdir -p "$lib/real" "$lib/bin" "$lib/answers" /etc/wyn-sim/answers /var/log/wyn-sim/calls
cp "$src/standin.sh" "$lib/standin.sh"
rm -rf "$lib/answers"
cp -R "$src/answers" "$lib/answers"

dirs="/usr/local/sbin /usr/local/bin /usr/sbin /usr/bin"

install_one() {
    name=$1
    script=$2
    # Keep the machine's own program once (a second install must not save a stand-in).
    if [ ! -e "$lib/real/$name" ]; then
        for d in $dirs; do
            f=$d/$name
            if [ -f "$f" ] && ! grep -q "$marker" "$f" 2>/dev/null; then
                cp -p "$f" "$lib/real/$name"
                break
            fi
        done
    fi
    cp "$src/$script" "$lib/bin/$name"
    chmod 0755 "$lib/bin/$name"
    for d in $dirs; do
        case "$d" in
            /usr/bin|/usr/sbin) ;;
            *) [ -e "$d/$name" ] || [ -L "$d/$name" ] || continue ;;
        esac
        rm -f "$d/$name"
        cp "$lib/bin/$name" "$d/$name"
    done
}

for p in esxcli vmware lspci dmidecode ps df mount umount rpm reboot; do
    install_one "$p" "$p"
done
for p in poweroff halt shutdown; do
    install_one "$p" reboot
done
