# Shared by the stand-in commands: the call log, and the settings that make a command
# misbehave. A setting is an environment variable or a KEY=VALUE line of the control file
# $STATE_DIR/control (which wins, so a test can change it while the server runs), named
# TARNWICK_STANDIN_<COMMAND>_<WHAT> with COMMAND one of START, STOP, RESTART, HEALTH,
# DOCTOR, INSTALL, NPM_INSTALL and WHAT one of:
#   EXIT=<n>        exit with n whatever the command did
#   STDOUT=<text>   print this instead of the usual output (printf %b escapes: \n, \377)
#   STDERR=<text>   print this on standard error as well
#   BYTES=<n>       first print n bytes of "o" on standard output and n of "e" on standard error
#   HANG=1          never end (until a signal ends it); the console's time limit (see
#                   TARNWICK_CONSOLE_COMMAND_TIMEOUT_SECONDS in the README) ends it
#   IGNORE_TERM=1   ignore SIGTERM, the command and what it starts (with HANG=1: only the
#                   SIGKILL that follows the time limit's SIGTERM ends it)
#   SIGNAL=<name>   end by this signal (KILL, TERM, ...)
#   SKIP=1          leave the state as it is (do not start, stop, install ...)
#   BARRIER=<n>     wait until n calls of this command have arrived before going on
#   BARRIER_NAME=<name>  the barrier's name (the command's by default): calls of commands
#                   that share a name wait for each other
#   WAIT_FOR=<file> wait until $STATE_DIR/<file> exists before going on
#   SLEEP=<seconds> take this long before acting
#   DAEMON=<seconds> leave a process behind, in a session of its own, that holds the
#                   command's standard output and error that long; its pid is appended
#                   to $STATE_DIR/daemons
# Every call is appended to $STATE_DIR/calls as "<pid> <command line>"; the variables that
# the console sets for its commands, and the descriptors the command inherited, go to
# $STATE_DIR/environment.

declare -A STAND_IN_CONTROL=()

load_control() {
    local line
    [ -f "$STATE_DIR/control" ] || return 0
    while IFS= read -r line || [ -n "$line" ]; do
        [[ "$line" =~ ^(TARNWICK_STANDIN_[A-Z_]+)=(.*)$ ]] || continue
        STAND_IN_CONTROL[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    done <"$STATE_DIR/control"
}

# Prints the setting and succeeds when it is set (possibly empty); fails when it is not.
setting() {
    if [ -n "${STAND_IN_CONTROL[$1]+set}" ]; then
        printf '%s' "${STAND_IN_CONTROL[$1]}"
    elif [ -n "${!1+set}" ]; then
        printf '%s' "${!1}"
    else
        return 1
    fi
}

record_call() {
    printf '%s %s\n' "$$" "$(basename "$0") $*" >>"$STATE_DIR/calls"
    {
        printf 'HOME=%s\n' "$HOME"
        printf 'XDG_RUNTIME_DIR=%s\n' "${XDG_RUNTIME_DIR-}"
        printf 'DBUS_SESSION_BUS_ADDRESS=%s\n' "${DBUS_SESSION_BUS_ADDRESS-}"
        printf 'PATH=%s\n' "$PATH"
        local fd
        for fd in /proc/$$/fd/*; do
            printf 'fd %s %s\n' "$(basename "$fd")" "$(readlink "$fd")"
        done
    } >"$STATE_DIR/environment"
}

wait_for_barrier() {
    local name=$1 count=$2 arrived="$STATE_DIR/barrier-$1"
    mkdir -p "$arrived"
    : >"$arrived/$$"
    while [ "$(find "$arrived" -type f | wc -l)" -lt "$count" ]; do sleep 0.02; done
}

# run_stand_in NAME ACTION [ARGS...]: runs ACTION with the settings of NAME applied.
run_stand_in() {
    local name=$1 key
    shift
    key="TARNWICK_STANDIN_${name^^}"
    mkdir -p "$STATE_DIR"
    record_call "${ORIGINAL_ARGS[@]}"
    load_control

    local value status=0 barrier
    if setting "${key}_IGNORE_TERM" >/dev/null; then trap '' TERM; fi
    if value=$(setting "${key}_BARRIER"); then
        barrier=$(setting "${key}_BARRIER_NAME") || barrier=$name
        wait_for_barrier "$barrier" "$value"
    fi
    if value=$(setting "${key}_WAIT_FOR"); then
        while [ ! -e "$STATE_DIR/$value" ]; do sleep 0.02; done
    fi
    if value=$(setting "${key}_SLEEP"); then sleep "$value"; fi
    if value=$(setting "${key}_BYTES"); then
        head -c "$value" /dev/zero | tr '\0' o
        head -c "$value" /dev/zero | tr '\0' e >&2
    fi
    if value=$(setting "${key}_STDERR"); then printf '%b' "$value" >&2; fi
    if value=$(setting "${key}_DAEMON"); then
        setsid sh -c 'echo $$ >>"$1"; exec sleep "$2"' stand-in-daemon "$STATE_DIR/daemons" "$value" &
    fi
    if setting "${key}_HANG" >/dev/null; then
        while :; do sleep 3600; done
    fi
    if value=$(setting "${key}_SIGNAL"); then kill -s "$value" $$; fi

    local replaced_output=
    if replaced_output=$(setting "${key}_STDOUT"); then
        if ! setting "${key}_SKIP" >/dev/null; then "$@" >/dev/null 2>&1 || status=$?; fi
        printf '%b' "$replaced_output"
    elif ! setting "${key}_SKIP" >/dev/null; then
        "$@" || status=$?
    fi
    if value=$(setting "${key}_EXIT"); then status=$value; fi
    exit "$status"
}
