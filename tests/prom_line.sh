# prom DIR: the "(prom)" line that a firmware node, the kernel's or a copy of
# it in DIR, calls for: when its video-adapter-type is one string that
# begins with "svga", and it has one cell each of vendor-id and device-id.
# Sourced by the scripts that work out glimmet's blocks from lspci.
prom() {
  t=$1/video-adapter-type
  [ -f "$t" ] && [ -f "$1/vendor-id" ] && [ -f "$1/device-id" ] || return 0
  [ "$(head -c 4 "$t")" = svga ] || return 0
  [ "$(tr -cd '\000' <"$t" | wc -c)" = 1 ] && [ "$(tail -c 1 "$t" | od -An -tx1 | tr -d ' ')" = 00 ] || return 0
  [ "$(wc -c <"$1/vendor-id")" = 4 ] && [ "$(wc -c <"$1/device-id")" = 4 ] || return 0
  printf '\t(prom) config vendor-id/device-id: 0x%.4x/0x%.4x\n' \
    "0x$(od -An -tx1 "$1/vendor-id" | tr -d ' \n')" "0x$(od -An -tx1 "$1/device-id" | tr -d ' \n')"
}
