#!/bin/sh
# Makes the video clips of the tests, once, with the ffmpeg tool: 16 frames
# of the test pattern, 64 x 48 pixels, 8 frames a second (125 ms each), in
# each container and codec the loaders meet; MPEG-1 knows only the standard
# rates, so its clip runs at 25 (40 ms). Run from this folder.
set -eu
src="-f lavfi -i testsrc=size=64x48:rate=8 -frames:v 16 -an -map_metadata -1 -fflags +bitexact -flags:v +bitexact"
ffmpeg -y -v error $src -c:v mjpeg -q:v 12 -pix_fmt yuvj420p clip_mjpeg.avi
ffmpeg -y -v error $src -c:v mpeg4 -q:v 8 -bf 2 -g 8 -pix_fmt yuv420p clip_mpeg4.mp4
ffmpeg -y -v error $src -c:v mpeg4 -q:v 8 -g 8 -pix_fmt yuv420p clip_mpeg4.mkv
ffmpeg -y -v error $src -c:v wmv2 -q:v 8 -g 8 clip_wmv2.wmv
ffmpeg -y -v error $(echo "$src" | sed s/rate=8/rate=25/) -c:v mpeg1video -q:v 8 -bf 2 -g 8 -f mpeg clip_mpeg1.mpg
# One key frame and 2,099 frames that repeat it, 1024 x 1024: its last frame
# lies more pixels of decoding away than a frame read may spend.
ffmpeg -y -v error -f lavfi -i color=c=gray:size=1024x1024:rate=25 -frames:v 2100 -an -map_metadata -1 \
  -fflags +bitexact -flags:v +bitexact -c:v libx264 -preset ultrafast -g 100000 -sc_threshold 0 -bf 0 \
  far_from_key.mp4
