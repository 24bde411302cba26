#!/bin/sh
# The agent's log collection where no deployment engine is staged, run from the program's folder:
#   gatherlogs.sh [--debuglogdir DIR] [-wynlogs]
# Packs the deployment engine's logs that are present (and DIR), and with -wynlogs the agent's run
# logs and its local records, into TARQ_WYN_Logs_<yyyymmddhhmmss>_<pid>.tar.gz in the working
# folder and prints that name alone on a line. The controller login record and the credential key
# are never packed. Exits 0 with the archive made, 1 when it cannot be written, 2 on a wrong
# argument.
PATH=/bin:/usr/bin:/sbin:/usr/sbin
export PATH
umask 077

debuglogdir=
wynlogs=0
while [ $# -gt 0 ]; do
    case "$1" in
        --debuglogdir)
            [ $# -ge 2 ] || { echo "gatherlogs.sh: --debuglogdir needs a folder" >&2; exit 2; }
            debuglogdir=$2
            shift 2
            ;;
        -wynlogs) wynlogs=1; shift ;;
        *) echo "gatherlogs.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

# A folder is packed only when no one but root can change what its name leads to: every folder
# from "/" to it is a real folder (no link), root's, and writable by no one else (a sticky folder
# on the way, such as /tmp, aside). Once that holds, the name can be used as it was checked.
root_chain() {
    case "$1" in /*) ;; *) return 1 ;; esac
    chain_rest=${1#/}
    chain_path=
    chain_last=0
    root_part / 0 || return 1
    while [ -n "$chain_rest" ]; do
        chain_part=${chain_rest%%/*}
        case "$chain_rest" in */*) chain_rest=${chain_rest#*/} ;; *) chain_rest= ;; esac
        [ -z "$chain_part" ] && continue
        chain_path=$chain_path/$chain_part
        [ -z "$chain_rest" ] && chain_last=1
        root_part "$chain_path" "$chain_last" || return 1
    done
}
# One folder of the chain: $2 is 1 for the folder itself (a sticky bit does not excuse it).
root_part() {
    [ -d "$1" ] && [ ! -L "$1" ] || return 1
    part=$(stat -c '%u %a' -- "$1" 2>/dev/null) || return 1
    part_uid=${part% *}
    part_mode=0${part#* }
    [ "$part_uid" = 0 ] || return 1
    [ $((part_mode & 022)) -eq 0 ] && return 0
    [ "$2" = 0 ] && [ $((part_mode & 01000)) -ne 0 ]
}

# What tar packs, relative to "/". Folders are packed by tar's own walk, which opens each entry
# from its folder's handle and stores a link as a link, never following one at any depth.
set --
for d in /var/log/tarq /var/cvn/log /tmp/CVNTARQ "$debuglogdir"; do
    [ -n "$d" ] && root_chain "$d" && set -- "$@" "${d#/}"
done
if [ $wynlogs -eq 1 ]; then
    # The run logs (not the history of earlier archives, nor the staged components).
    if root_chain /var/tmp/wyn; then
        for f in /var/tmp/wyn/*.log*; do
            [ -f "$f" ] && [ ! -L "$f" ] && set -- "$@" "${f#/}"
        done
    fi
    # The local records, without the login record, its temporaries and the credential key.
    if root_chain /etc/config/wyn; then
        for f in /etc/config/wyn/*.json; do
            case "${f##*/}" in .* | CWYNNimoDetails*) continue ;; esac
            [ -f "$f" ] && [ ! -L "$f" ] && set -- "$@" "${f#/}"
        done
    fi
fi

name=TARQ_WYN_Logs_$(date +%Y%m%d%H%M%S)_$$.tar.gz
# With nothing to pack the archive is still made, as the caller expects one; a file that goes
# while it is packed is left out. tar's status 1 says only that a file changed or went while it
# was packed (a run log still being written, a user's folder changed under it): the archive is
# made all the same. Above that, it is not.
status=0
tar -czf "$name" --ignore-failed-read -C / -T /dev/null "$@" 2>/dev/null || status=$?
if [ "$status" -gt 1 ] || [ ! -s "$name" ]; then
    echo "gatherlogs.sh: could not write $name" >&2
    rm -f "$name"
    exit 1
fi
echo "$name"
