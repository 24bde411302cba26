# Sourced by every host-program stand-in. Records the call and answers it from the tables:
#   /etc/wyn-sim/answers/<prog>/      set by the test (CTestHost::setAnswer and friends)
#   /usr/lib/wyn-sim/answers/<prog>/  shipped with the stand-ins (sim/host/answers/)
# Each table holds exact/<md5 of the arguments joined by blanks>/, pattern/NNNN/ (a shell pattern
# on the joined arguments, tried in order) and default/; an entry is its files status, out, err.
# Calls are appended to /var/log/wyn-sim/calls/<prog>, one line each, every argument followed
# by the unit separator (octal 037).

# The host's programs keep the host's own time: a test that steps the agent's wall clock
# (libfaketime in LD_PRELOAD, as an NTP step or a new time zone would) leaves them, and the uptime
# they report, on the true clock.
case "${LD_PRELOAD-}" in
    *faketime*) unset LD_PRELOAD ;;
esac
unset FAKETIME FAKETIME_DONT_FAKE_MONOTONIC FAKETIME_NO_CACHE FAKETIME_TIMESTAMP_FILE

WYN_SIM_PROG=${0##*/}
WYN_SIM_US=$(printf '\037')
WYN_SIM_LINE=
WYN_SIM_HELD_ANSWER=

wyn_sim_record() {
    _d=/var/log/wyn-sim/calls
    [ -d "$_d" ] || mkdir -p "$_d" 2>/dev/null
    _rec=
    for _a in "$@"; do
        _rec="$_rec$_a$WYN_SIM_US"
    done
    # One write, so calls from processes running side by side do not interleave.
    printf '%s\n' "$_rec" >> "$_d/$WYN_SIM_PROG"
    WYN_SIM_LINE=$*
}

# Prints an entry's output and exits with its status.
wyn_sim_emit() {
    [ -f "$1/out" ] && cat "$1/out"
    [ -f "$1/err" ] && cat "$1/err" >&2
    _st=0
    [ -f "$1/status" ] && read -r _st < "$1/status"
    exit "${_st:-0}"
}

# The entry of one table that answers the call, printed; nothing when it has none.
wyn_sim_entry_in() {
    _t=$1
    [ -d "$_t" ] || return 0
    if [ -d "$_t/exact" ]; then
        _k=$(printf '%s' "$WYN_SIM_LINE" | md5sum)
        _k=${_k%% *}
        if [ -d "$_t/exact/$_k" ]; then
            printf '%s' "$_t/exact/$_k"
            return 0
        fi
    fi
    if [ -d "$_t/pattern" ]; then
        for _e in "$_t"/pattern/*; do
            [ -f "$_e/pattern" ] || continue
            _p=$(cat "$_e/pattern")
            # The pattern is meant to be unquoted here: it is a shell pattern.
            case "$WYN_SIM_LINE" in
                $_p)
                    printf '%s' "$_e"
                    return 0
                    ;;
            esac
        done
    fi
    [ -d "$_t/default" ] && printf '%s' "$_t/default"
    return 0
}

# Answers from one table when it has an entry for the call; returns when it has none.
wyn_sim_answer_from() {
    _e=$(wyn_sim_entry_in "$1")
    [ -n "$_e" ] && wyn_sim_emit "$_e"
    return 0
}

# The test's answers; a held call answers as the test's table stood when the call was made.
wyn_sim_test_answer() {
    [ -n "$WYN_SIM_HELD_ANSWER" ] && wyn_sim_emit "$WYN_SIM_HELD_ANSWER"
    wyn_sim_answer_from "/etc/wyn-sim/answers/$WYN_SIM_PROG"
}

# The shipped answers.
wyn_sim_shipped_answer() {
    wyn_sim_answer_from "/usr/lib/wyn-sim/answers/$WYN_SIM_PROG"
}

# The machine's own program, saved when the stand-ins were installed.
wyn_sim_real() {
    _r=/usr/lib/wyn-sim/real/$WYN_SIM_PROG
    if [ ! -x "$_r" ]; then
        echo "$WYN_SIM_PROG: not available in the test host" >&2
        exit 127
    fi
    exec "$_r" "$@"
}

# A call the test holds (CHold in tests/support/hold.h): when the arguments match one of the shell
# patterns in /etc/wyn-sim/hold/<prog>/patterns (one a line), the call notes "PID ARGUMENTS" in held
# there, tells the test on the named pipe events (opened read-write, so it never waits for a
# reader), and waits until the test writes to its own pipe <pid>.fifo, then goes on as usual.
wyn_sim_hold() {
    _h=/etc/wyn-sim/hold/$WYN_SIM_PROG
    [ -f "$_h/patterns" ] || return 0
    _m=
    while IFS= read -r _p || [ -n "$_p" ]; do
        [ -n "$_p" ] || continue
        # The pattern is meant to be unquoted here: it is a shell pattern.
        case "$WYN_SIM_LINE" in
            $_p) _m=1; break ;;
        esac
    done < "$_h/patterns"
    [ -n "$_m" ] || return 0
    mkfifo "$_h/$$.fifo" || return 0
    # The test's answer as it stands now, kept for after the wait.
    _a=$(wyn_sim_entry_in "/etc/wyn-sim/answers/$WYN_SIM_PROG")
    if [ -n "$_a" ] && cp -r "$_a" "$_h/$$.answer" 2>/dev/null; then
        WYN_SIM_HELD_ANSWER=$_h/$$.answer
    fi
    printf '%s %s\n' "$$" "$WYN_SIM_LINE" >> "$_h/held"
    [ -p "$_h/events" ] && printf '%s\n' "$$" 1<> "$_h/events"
    # Released meanwhile: a release already at this call's pipe is let go by the open.
    if [ ! -f "$_h/patterns" ]; then
        : 3<> "$_h/$$.fifo"
        rm -f "$_h/$$.fifo"
        return 0
    fi
    cat "$_h/$$.fifo" > /dev/null
    rm -f "$_h/$$.fifo"
}

# Every stand-in starts the same way.
wyn_sim_begin() {
    wyn_sim_record "$@"
    wyn_sim_hold
    wyn_sim_test_answer
}
