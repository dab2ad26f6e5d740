# shellcheck shell=bash disable=SC2154 # `root` is the caller's
# The build folder of a TIDEMARK_SANITIZE value: build/, build-tsan/ for thread, build-sanitize/
# for any other sanitizer list. Callers set `root` and source this file.
build_dir() {
  case ${1:-} in
    "") echo "$root/build" ;;
    thread) echo "$root/build-tsan" ;;
    *) echo "$root/build-sanitize" ;;
  esac
}
