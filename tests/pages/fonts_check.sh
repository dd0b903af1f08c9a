#!/bin/sh
# The fonts the pages' font stacks name, with the characters they are there
# for: Japanese and Korean text (desktop.html's --sans and --mono, mobile.html's
# stack) and the header's feather glyph. A missing one shows as boxes.
set -u
fail=0
check() { # family, code point (hex), what it is for
  if [ -z "$(fc-list "$1:charset=$2" family)" ]; then
    echo "no font \"$1\" with U+$2 ($3)" >&2
    fail=1
  fi
}
check "Noto Sans CJK JP" 65e5 "Japanese text"
check "Noto Sans Mono CJK JP" 65e5 "Japanese in the monospaced stack"
check "Noto Sans CJK JP" d55c "Korean text (the pan-CJK font the stacks name first)"
check "Noto Color Emoji" 1fab6 "the header's feather"
exit $fail
