#!/usr/bin/env bash
# Makes the two tiny silent looping clips that keep a phone's screen on where
# the browser has no Wake Lock: 16x16 black, 2 s, with a silent audio track
# (browsers keep the screen on only for a video with sound). Run once; the
# results are committed in public/media/.
set -euo pipefail
cd "$(dirname "$0")/../media"
common=(-hide_banner -loglevel error -y
  -f lavfi -i "color=c=black:s=16x16:r=10:d=2"
  -f lavfi -i "anullsrc=channel_layout=mono:sample_rate=8000"
  -t 2 -shortest -map_metadata -1 -fflags +bitexact)
ffmpeg "${common[@]}" -c:v libx264 -profile:v baseline -level 3.0 -pix_fmt yuv420p \
  -x264-params keyint=20 -c:a aac -b:a 8k -movflags +faststart keep-awake.mp4
ffmpeg "${common[@]}" -c:v libvpx -b:v 10k -c:a libopus -b:a 6k keep-awake.webm
ls -l keep-awake.mp4 keep-awake.webm
