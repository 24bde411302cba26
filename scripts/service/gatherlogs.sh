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

list=$(mktemp "${TMPDIR:-/tmp}/gatherlogs.XXXXXX") || exit 1
trap 'rm -f "$list"' EXIT HUP INT TERM

# The engine's logs, whole folders, where present.
for d in /var/log/tarq /var/cvn/log /tmp/CVNTARQ "$debuglogdir"; do
    case "$d" in
        /*) [ -d "$d" ] && find "$d" \( -type f -o -type l \) -print0 >> "$list" ;;
    esac
done
if [ $wynlogs -eq 1 ]; then
    # The run logs (not the history of earlier archives, nor the staged components).
    [ -d /var/tmp/wyn ] && find /var/tmp/wyn -maxdepth 1 -type f -name '*.log*' -print0 >> "$list"
    # The local records, without the login record, its temporaries and the credential key.
    [ -d /etc/config/wyn ] && find /etc/config/wyn -maxdepth 1 -type f -name '*.json' \
        ! -name '.*' ! -name 'CWYNNimoDetails*' -print0 >> "$list"
fi

name=TARQ_WYN_Logs_$(date +%Y%m%d%H%M%S)_$$.tar.gz
# Absolute names are packed relative to the root; with nothing to pack the archive is still made,
# as the caller expects one.
if ! tar -czf "$name" --null --no-recursion -P --transform='s|^/||' -T "$list" 2>/dev/null ||
    [ ! -s "$name" ]; then
    echo "gatherlogs.sh: could not write $name" >&2
    rm -f "$name"
    exit 1
fi
echo "$name"
