#!/bin/sh
# Makes the HEIF/AVIF files of the size tests, once. Run from this folder.
#   flat_8192.avif: 8192 x 8192 of one colour at the encoder's lowest
#     quality (838 bytes): 201 MB of pixels that its bytes cannot back.
#   desktop_6000x4000_q0.heic: a flat desktop with two windows, one of them
#     full of text, at heif-enc's lowest quality (8 KB; ImageMagick writes a
#     16-bit PNG, so heif-enc stores 10 bits): a real picture of 144 MB of
#     16-bit pixels that must still decode.
set -eu
ffmpeg -y -v error -f lavfi -i color=c=0x3a6ea5:s=8192x8192 -frames:v 1 -c:v libaom-av1 -crf 63 -cpu-used 8 \
  -still-picture 1 -pix_fmt yuv420p flat_8192.avif
text=$(for i in $(seq 1 120); do
  echo 'The quick brown fox jumps over the lazy dog 0123456789 The quick brown fox jumps over the lazy dog' \
    '0123456789 The quick brown fox jumps over the lazy dog'
done)
convert -size 8000x8000 xc:'#3a6ea5' \
  -fill white -stroke black -draw 'rectangle 200,200 4200,3200' -fill '#2050a0' -draw 'rectangle 200,200 4200,260' \
  -fill '#eeeeee' -draw 'rectangle 3000,2500 7600,7400' -fill '#2050a0' -draw 'rectangle 3000,2500 7600,2560' \
  -stroke none -fill black -pointsize 18 -annotate +260,320 "$text" \
  -crop 6000x4000+1500+1500 +repage desktop.png
heif-enc -q 0 desktop.png -o desktop_6000x4000_q0.heic
rm desktop.png
