# Sourced by the scripts in this folder: a usable environment even when started from a bare
# one (env -i, cron), and one way to run a command as root.

# Compilers, apt and npm need PATH and HOME; a bare environment has neither (bash then
# searches a default PATH of its own but does not pass it on).
if ! printenv PATH >/dev/null; then
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fi
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME
fi

# as_root COMMAND...: runs COMMAND itself when we are root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "This step needs root, and sudo is not installed: $*" >&2
    echo "Run it as root, or install sudo first." >&2
    return 1
  fi
}

# ccache, when present, makes rebuilds after a switch of branch cheap.
cmake_launcher=()
if command -v ccache >/dev/null 2>&1; then
  cmake_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
