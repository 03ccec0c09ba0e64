# Shared by the scripts (sourced, not run). Decides who does what: only the
# package install runs as root; everything that writes into the checkout runs
# as the checkout's owner.
# shellcheck shell=bash

# True for a root that can change the system, the one that may install
# packages. Inside a namespace of netns-exec an ordinary user looks like
# uid 0 too, but what the real root owns stays read-only to them.
tarvo_system_root() {
  [ "$(id -u)" -eq 0 ] && [ -w /var/lib/dpkg ]
}

# sudo resets the environment, so "TARVO_PRESETS=release sudo scripts/test"
# would lose the setting. The sudo process that started us still holds the
# caller's environment: take back the variables the scripts read. Sets
# TARVO_FROM_SUDO to the names taken.
tarvo_recover_sudo_environment() {
  [ -n "${SUDO_USER:-}" ] || return 0
  local pid=$PPID name line hops
  for hops in 1 2 3; do
    [ -r "/proc/$pid/comm" ] || return 0
    read -r name <"/proc/$pid/comm"
    [ "$name" = sudo ] && break
    pid=$(awk '{ print $4 }' "/proc/$pid/stat")
    [ "$hops" = 3 ] && return 0
  done
  TARVO_FROM_SUDO=
  while IFS= read -r -d '' line; do
    name=${line%%=*}
    case "$name" in
      TARVO_* | XDG_RUNTIME_DIR | DISPLAY | XAUTHORITY | ASAN_OPTIONS | UBSAN_OPTIONS | TSAN_OPTIONS)
        if [ -z "${!name+set}" ]; then
          export "$name=${line#*=}"
          TARVO_FROM_SUDO="$TARVO_FROM_SUDO $name"
        fi ;;
    esac
  done <"/proc/$pid/environ"
}

# Started as root in a checkout that someone else owns (sudo scripts/run, or
# a root shell in a user's checkout): runs the script again as that owner,
# so that no file of the checkout ends up owned by root. Through sudo, the
# settings sudo dropped are taken back either way. Call it after the
# package install, from the checkout's top directory, as
#   tarvo_drop_root "$0" "$@"
tarvo_drop_root() {
  tarvo_system_root || return 0
  tarvo_recover_sudo_environment
  local owner
  owner=$(stat -c %u .)
  [ "$owner" -ne 0 ] || return 0
  local user
  user=$(stat -c %U .)
  if [ "$user" = UNKNOWN ]; then
    echo "$(basename "$1"): the checkout belongs to uid $owner, which has no account here; run it as that user" >&2
    exit 1
  fi
  # XDG_RUNTIME_DIR names root's session directory unless it came from the
  # user's own environment.
  local keep=(PATH="$PATH" HOME="$(getent passwd "$user" | cut -d: -f6)" USER="$user" LOGNAME="$user")
  local name
  for name in $(compgen -e); do
    case "$name" in
      TARVO_* | DISPLAY | XAUTHORITY | LANG | LC_* | TERM | ASAN_OPTIONS | UBSAN_OPTIONS | TSAN_OPTIONS)
        keep+=("$name=${!name}") ;;
      XDG_RUNTIME_DIR)
        case " ${TARVO_FROM_SUDO:-} " in *" XDG_RUNTIME_DIR "*) keep+=("$name=${!name}") ;; esac ;;
    esac
  done
  echo "$(basename "$1"): started as root; going on as $user, who owns the checkout" >&2
  exec runuser -u "$user" -- env -i "${keep[@]}" "$@"
}
