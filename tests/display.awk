# The display functions among those that lspci -D -k lists, with -n or -nn,
# as glimmet must show them: class 03xx (a display controller of any kind),
# or bound to NVIDIA's display driver, nvidia, by its whole name (its
# nvidia-gpu and nvidia-nvswitch drive no display). One line for each,
# "ADDRESS VENDOR:DEVICE", in lspci's order. The tests that compare glimmet
# with lspci (tests/lspci.cc, tests/vm/run, debian/tests/testbed) all take
# the rule from here; glimmet's own is in glimmet/visit.cc, and
# TreeShapes.DisplayRule holds both to one table.
function flush() {
  if (addr != "" && (class ~ /^03/ || driver == "nvidia")) print addr, ids
  addr = ""
}
/^[0-9a-f]/ {
  flush()
  addr = $1
  driver = ""
  if (match($0, /\[[0-9a-f][0-9a-f][0-9a-f][0-9a-f]\]:/)) {
    # -nn: "Class name [0300]: Vendor Device name [1234:1111] (rev 02)"
    class = substr($0, RSTART + 1, 4)
    ids = ""
    for (rest = $0; match(rest, /\[[0-9a-f][0-9a-f][0-9a-f][0-9a-f]:[0-9a-f][0-9a-f][0-9a-f][0-9a-f]\]/);
         rest = substr(rest, RSTART + RLENGTH))
      ids = substr(rest, RSTART + 1, 9)
  } else {
    # -n: "0300: 1234:1111 (rev 02)"
    class = $2
    ids = $3
  }
}
/^\tKernel driver in use: / { driver = substr($0, length("\tKernel driver in use: ") + 1) }
END { flush() }
