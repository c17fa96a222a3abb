# Sourced by scripts/setup and scripts/windows-deps: installs Debian packages
# where they are missing, and tries again when a registry is busy or briefly
# out of reach rather than taking it for one that is gone.

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# Runs a command up to three times, about five minutes in all. The waits can
# be shortened with DEV_RETRY_WAIT (seconds; the first wait, the second is
# twice as long).
retry() {
  local wait=${DEV_RETRY_WAIT:-100} try
  for try in 1 2 3; do
    "$@" && return 0
    [ "$try" -lt 3 ] || break
    echo "$1 failed (try $try of 3); trying again in $((wait * try)) s" >&2
    sleep $((wait * try))
  done
  return 1
}

# Compared whole: a reader that leaves at its first match would let the writer
# die of SIGPIPE, which pipefail turns into a "no".
installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# One apt-get update, waiting for another apt run that holds the lists.
apt_get_update() {
  local tries=60 log
  log=$(mktemp)
  until $sudo apt-get update -qq 2>"$log"; do
    if ! grep 'Could not get lock' "$log" >/dev/null || [ $((tries -= 1)) -eq 0 ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    sleep 10
  done
  rm -f "$log"
}

# The package lists, fetched once per run; apt_updated=false fetches them again.
apt_updated=false
apt_update() {
  $apt_updated && return 0
  retry apt_get_update || return 1
  apt_updated=true
}

apt_get_install() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "$@" >&2
}

# Installs those of the packages "$@" that are missing.
install_missing() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  apt_update && retry apt_get_install "${missing[@]}"
}
