#!/bin/sh
[ "$1" = "--home" ] || exit 90
home=$2
shift 2
[ -d "$home" ] || exit 91
line=""
verb=$1
second=$2
[ "$1" = "--op-id" ] && verb=$3
op=""; before="first"; previous=""
for arg in "$@"; do
  line="$line|$arg"
  [ "$previous" = "--op-id" ] && op=$arg
  [ "$previous" = "--before" ] && before=$arg
  previous=$arg
done
printf '%s\n' "${line#|}" >> "$home/argv.log"
mode=""
[ -f "$home/mode" ] && mode=$(cat "$home/mode")
set -- $mode
case "$1" in
  sleep) sleep "$2" ;;
  stdout) head -c "$2" /dev/zero | tr '\0' x; exit 0 ;;
  stderr) head -c "$2" /dev/zero | tr '\0' x >&2 ;;
  not-utf8) printf '\377'; exit 0 ;;
  grandchild) sleep 30 & ;;
  refuse)
    if [ "$verb" = "say" ]; then
      mkdir -p "$home/ops"
      printf '{"outcome":{"ok":false}}' > "$home/ops/$op.json"
      exit 1
    fi ;;
esac
document="$home/doc.json"
if [ "$verb" = "get" ] && [ -f "$home/get-$second.json" ]; then
  document="$home/get-$second.json"
elif [ "$verb" = "read" ] && [ -f "$home/page-$before.json" ]; then
  document="$home/page-$before.json"
elif [ -f "$home/doc-$verb.json" ]; then
  document="$home/doc-$verb.json"
fi
cat "$document"
[ "$1" = "exit" ] && exit "$2"
exit 0
