# shellcheck shell=bash disable=SC2154 # `root` is the caller's
# Shared by scripts/test and scripts/demo: runs scripts/install-deps, which installs only what is
# missing, as root or through sudo. Callers set `root` and source this file.

install_deps() {
  if [ "$(id -u)" = 0 ]; then
    "$root/scripts/install-deps"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$root/scripts/install-deps"
  else
    echo "scripts/install-deps needs root: run this as root or install sudo" >&2
    return 1
  fi
}
