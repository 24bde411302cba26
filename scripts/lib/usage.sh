# Sourced by the scripts: their usage is the comment block at their top (from the second line to
# the "set -euo" line). usage [STATUS]: with 0 it goes to stdout (--help), else to stderr, and the
# script exits with STATUS (default 2, a wrong command line).
usage() {
  local rc=${1:-2}
  if [ "$rc" -eq 0 ]; then
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
  else
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
  fi
  exit "$rc"
}
# refuse MESSAGE: names what is wrong with the command line, then the usage, exit 2.
refuse() {
  echo "scripts/$(basename "$0"): $*" >&2
  usage 2
}
