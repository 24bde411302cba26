#!/bin/sh
# tarq-sim: the engine's log-gathering script. Packs the engine's logs (and with -wynlogs the
# agent's) into TARQ_WYN_Logs_<stamp>.tar.gz in the working folder and prints the archive's name.
#   gatherlogs.sh [--debuglogdir DIR] [-wynlogs]
# Each call is recorded in /var/log/wyn-sim/tarq/gatherlogs: one line, the working folder and then
# every argument, each followed by the unit separator (octal 037).
us=$(printf '\037')
record="$(pwd)$us"
for a in "$@"; do
    record="$record$a$us"
done
mkdir -p /var/log/wyn-sim/tarq
printf '%s\n' "$record" >> /var/log/wyn-sim/tarq/gatherlogs

debuglogdir=
wynlogs=0
while [ $# -gt 0 ]; do
    case "$1" in
        --debuglogdir) debuglogdir=$2; shift 2 ;;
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

stamp=$(date +%Y%m%d%H%M%S)_$$
name=TARQ_WYN_Logs_$stamp.tar.gz
# tar's own walk opens each entry from its folder's handle and stores a link as a link.
set --
for d in /var/log/tarq /var/cvn/log /tmp/CVNTARQ "$debuglogdir"; do
    case "$d" in /*) root_chain "$d" && set -- "$@" "${d#/}" ;; esac
done
[ $wynlogs -eq 1 ] && root_chain /var/tmp/wyn && set -- "$@" var/tmp/wyn
# With no folder to pack the archive is still made (empty), as the agent expects one.
tar -czf "$name" --ignore-failed-read -C / --exclude='var/tmp/wyn/logs' -T /dev/null "$@" 2>/dev/null
if [ ! -s "$name" ]; then
    echo "gatherlogs.sh: could not write $name" >&2
    exit 1
fi
echo "$name"
