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

stamp=$(date +%Y%m%d%H%M%S)_$$
name=TARQ_WYN_Logs_$stamp.tar.gz
set --
for d in /var/log/tarq /var/cvn/log /tmp/CVNTARQ "$debuglogdir"; do
    [ -n "$d" ] && [ -d "$d" ] && set -- "$@" "${d#/}"
done
[ $wynlogs -eq 1 ] && [ -d /var/tmp/wyn ] && set -- "$@" var/tmp/wyn
# With no folder to pack the archive is still made (empty), as the agent expects one.
tar -czf "$name" -T /dev/null -C / --exclude='var/tmp/wyn/logs' "$@" 2>/dev/null
if [ ! -s "$name" ]; then
    echo "gatherlogs.sh: could not write $name" >&2
    exit 1
fi
echo "$name"
