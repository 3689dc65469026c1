#!/bin/sh
# Regenerates the committed pictures and sounds in media/out from Debian's tools:
#   ImageMagick (/usr/bin/convert) with the DejaVu fonts draws the pictures in 8-bit grey,
#   tools/pgm2bmp4.cpp packs them into the 4-bit bottom-up BMP the firmware reads;
#   espeak-ng (Spanish voice) speaks the announcements, sox resamples them to 31250 frames/s,
#   16-bit stereo, and synthesises the background music.
# sox always runs with -R so that dither and synthesis noise are the same on every run: two runs
# of this script give byte-identical files.
#
# Usage: media/build.sh        (needs c++, /usr/bin/convert, espeak-ng, sox)
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
OUT="$HERE/out"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM

CONVERT=/usr/bin/convert
FONTS=/usr/share/fonts/truetype/dejavu
SANS="$FONTS/DejaVuSans.ttf"
BOLD="$FONTS/DejaVuSans-Bold.ttf"
RATE=31250
SOX="sox -R -V1"

for tool in c++ "$CONVERT" espeak-ng sox; do
  command -v "$tool" >/dev/null 2>&1 || { echo "build.sh: '$tool' is missing" >&2; exit 2; }
done
for font in "$SANS" "$BOLD"; do
  [ -r "$font" ] || { echo "build.sh: font '$font' is missing" >&2; exit 2; }
done

mkdir -p "$OUT"
c++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$WORK/pgm2bmp4" "$HERE/tools/pgm2bmp4.cpp"

# ---------------------------------------------------------------------------------------------
# Pictures: 320x240. Every picture has the same frame and a dark title band. The greys used are
# (close to) multiples of 1/15, the sixteen levels the panel shows: gray20 = 3/15, gray27 ~ 4/15,
# gray40 = 6/15, gray53 ~ 8/15, gray60 = 9/15; only the edges of text and lines fall between.

# picture NAME CONVERT-ARGS...: draws on a white page with the common frame, writes NAME.bmp.
picture() {
  name=$1
  shift
  "$CONVERT" -size 320x240 xc:white "$@" \
    -stroke gray53 -strokewidth 2 -fill none -draw "roundrectangle 2,2 317,237 12,12" \
    -colorspace Gray -depth 8 "pgm:$WORK/$name.pgm"
  "$WORK/pgm2bmp4" "$WORK/$name.pgm" "$OUT/$name.bmp"
}

INK=gray20

# Start picture: a welcome and a shopping trolley.
picture INICIO \
  -stroke none -fill gray27 -draw "roundrectangle 8,8 311,62 10,10" \
  -fill white -font "$BOLD" -pointsize 30 -gravity north -annotate +0+14 "¡Bienvenidos!" \
  -gravity northwest \
  -fill none -stroke $INK -strokewidth 4 \
  -draw "line 92,94 108,94" -draw "line 108,94 127,156" -draw "line 127,156 206,156" \
  -draw "polygon 112,106 226,106 213,142 123,142" \
  -strokewidth 2 -draw "line 150,106 154,142" -draw "line 188,106 184,142" \
  -draw "line 118,124 219,124" \
  -stroke none -fill $INK -draw "circle 142,170 142,178" -draw "circle 194,170 194,178" \
  -fill $INK -font "$SANS" -pointsize 18 -gravity south -annotate +0+36 "Cajas a su servicio" \
  -fill gray40 -pointsize 15 -annotate +0+14 "Le deseamos una buena compra"

# Customers wait and every open register is busy: an hourglass.
picture ESPERE \
  -stroke none -fill gray27 -draw "roundrectangle 8,8 311,62 10,10" \
  -fill white -font "$BOLD" -pointsize 28 -gravity north -annotate +0+15 "Por favor, espere" \
  -fill $INK -font "$SANS" -pointsize 17 -annotate +0+72 "Todas las cajas están ocupadas." \
  -gravity northwest \
  -stroke none -fill $INK -draw "roundrectangle 134,110 186,116 2,2" \
  -draw "roundrectangle 134,196 186,202 2,2" \
  -fill none -stroke $INK -strokewidth 3 \
  -draw "polygon 140,117 180,117 163,156 180,195 140,195 157,156" \
  -stroke none -fill gray60 -draw "polygon 147,130 173,130 161,152 159,152" \
  -draw "polygon 160,170 176,192 144,192" -draw "line 160,156 160,175" \
  -fill $INK -font "$SANS" -pointsize 16 -gravity south -annotate +0+12 "Enseguida le atendemos"

# A register is being opened: a shop sign hanging from its nail.
picture ABRIR \
  -stroke none -fill gray27 -draw "roundrectangle 8,8 311,62 10,10" \
  -fill white -font "$BOLD" -pointsize 30 -gravity north -annotate +0+14 "Abrimos caja" \
  -fill $INK -font "$SANS" -pointsize 18 -annotate +0+72 "Se abre una nueva caja" \
  -gravity northwest \
  -fill none -stroke $INK -strokewidth 2 -draw "polyline 110,160 160,114 210,160" \
  -stroke none -fill $INK -draw "circle 160,114 160,118" \
  -draw "roundrectangle 98,158 222,200 8,8" \
  -fill white -font "$BOLD" -pointsize 24 -gravity north -annotate +0+164 "ABIERTO" \
  -fill $INK -font "$SANS" -pointsize 16 -gravity south -annotate +0+12 "Un momento, por favor"

# Closing-time warning: the notice and a clock at twenty to nine.
picture CERRAR \
  -stroke none -fill gray27 -draw "roundrectangle 8,8 311,62 10,10" \
  -fill white -font "$BOLD" -pointsize 30 -gravity north -annotate +0+14 "¡Aviso!" \
  -fill $INK -font "$SANS" -pointsize 18 -annotate +0+70 "El establecimiento cerrará" \
  -annotate +0+94 "dentro de 20 minutos" \
  -gravity northwest \
  -fill none -stroke $INK -strokewidth 4 -draw "circle 160,170 160,202" \
  -strokewidth 2 -draw "line 160,142 160,147" -draw "line 160,193 160,198" \
  -draw "line 132,170 137,170" -draw "line 183,170 188,170" \
  -strokewidth 4 -draw "line 160,170 142,173" \
  -strokewidth 3 -draw "line 160,170 138,183" \
  -stroke none -fill $INK -draw "circle 160,170 160,173" \
  -fill $INK -font "$SANS" -pointsize 14 -gravity south -annotate +0+10 "Gracias por su visita"

# A customer is sent to a register. The firmware draws the register number in double size
# (16x32 pixels) with its top-left corner at (150,150): the cell from (150,150) to (165,181) and
# a margin of 8 pixels around it, that is (142,142) to (173,189), stay plain white.
picture PASE \
  -stroke none -fill gray27 -draw "roundrectangle 8,8 311,62 10,10" \
  -fill white -font "$BOLD" -pointsize 30 -gravity north -annotate +0+14 "Pase a caja" \
  -gravity northwest \
  -stroke none -fill $INK -draw "polygon 150,84 170,84 170,100 182,100 160,122 138,100 150,100" \
  -fill none -stroke $INK -strokewidth 3 -draw "roundrectangle 132,132 183,199 8,8" \
  -stroke none -fill $INK -font "$SANS" -pointsize 16 -gravity south -annotate +0+12 \
  "Gracias por su espera"

# ---------------------------------------------------------------------------------------------
# Sounds: 31250 frames/s, 16-bit signed, two channels, canonical 44-byte header.

FORMAT="-r $RATE -c 2 -b 16 -e signed-integer"

# shellcheck disable=SC2086  # $FORMAT is a list of sox options, split on purpose
# speak NAME TEXT [SPEED]: the Spanish voice, silence trimmed at both ends, 20 ms of silence
# added at each end so that the clip neither starts nor stops with a click, level normalised.
speak() {
  espeak-ng -b 1 -v es -s "${3:-140}" -w "$WORK/$1.raw.wav" "$2"
  $SOX "$WORK/$1.raw.wav" $FORMAT "$OUT/$1.wav" \
    silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse \
    gain -n -1 pad 0.02 0.02
}

speak CERO "cero"
speak UNO "uno"
speak DOS "dos"
speak TRES "tres"
speak CUATRO "cuatro"
speak CINCO "cinco"
speak SEIS "seis"
speak SIETE "siete"
speak OCHO "ocho"
speak NUEVE "nueve"
speak CAJANUMERO "caja número"
speak CERRAR2 "Aviso. El establecimiento cerrará dentro de veinte minutos." 150

# Background music: eight bars in C major (C, Am, F, G, C, Am, F G, C) at 0.40625 s a beat,
# 13 s in all. A plucked melody over soft sine chords and a plucked bass.
BEAT=0.40625

# note FILE BEATS SEMITONES GAIN: one plucked note (semitones from A 440), decaying to silence.
note() {
  len=$(echo "$BEAT * $2" | bc -l)
  $SOX -n -r $RATE -c 1 -b 16 "$1" synth "$len" pluck "%$3" fade 0 "$len" 0.05 vol "$4"
}
# rest FILE BEATS
rest() {
  len=$(echo "$BEAT * $2" | bc -l)
  $SOX -n -r $RATE -c 1 -b 16 "$1" trim 0 "$len"
}
# chord FILE BEATS S1 S2 S3: a soft sustained triad with a gentle swell and release.
chord() {
  len=$(echo "$BEAT * $2" | bc -l)
  $SOX -n -r $RATE -c 3 -b 16 "$1.3ch.wav" synth "$len" sine "%$3" sine "%$4" sine "%$5"
  $SOX "$1.3ch.wav" "$1" remix - fade q 0.08 "$len" 0.25 vol 0.33
}

# track NAME KIND "BEATS:ARG ..." builds one voice by concatenating its notes.
track() {
  name=$1
  kind=$2
  shift 2
  i=0
  list=""
  for item in $1; do
    i=$((i + 1))
    f="$WORK/$name.$(printf %03d $i).wav"
    beats=${item%%:*}
    arg=${item#*:}
    # shellcheck disable=SC2046
    case $kind in
      melody) if [ "$arg" = r ]; then rest "$f" "$beats"; else note "$f" "$beats" "$arg" 0.55; fi ;;
      bass) note "$f" "$beats" "$arg" 0.5 ;;
      chords) chord "$f" "$beats" $(echo "$arg" | tr , ' ') ;;  # three semitone arguments
    esac
    list="$list $f"
  done
  # shellcheck disable=SC2086
  $SOX $list "$WORK/$name.wav"
}

# Semitones from A 440: C2 -33, A1 -36, F2 -28, G2 -26, C3 -21, E4 -5, G4 -2, A4 0, B4 2, C5 3,
# D5 5, E5 7.
track melody melody \
  "1:-5 1:-2 1:3 1:-2  1:0 1:3 2:7  1:5 1:3 1:0 1:-4  1.5:-2 0.5:0 2:2 \
   1:-5 1:-2 1:3 1:5  1:7 1:5 2:3  1:0 1:3 1:-2 1:2  4:3"
track chords chords \
  "4:-21,-17,-14 4:-24,-21,-17 4:-28,-24,-21 4:-26,-22,-19 \
   4:-21,-17,-14 4:-24,-21,-17 2:-28,-24,-21 2:-26,-22,-19 4:-21,-17,-14"
track bass bass \
  "2:-33 2:-26 2:-36 2:-29 2:-28 2:-33 2:-26 2:-31 \
   2:-33 2:-26 2:-36 2:-29 2:-28 2:-26 4:-33"

$SOX -m "$WORK/melody.wav" "$WORK/chords.wav" "$WORK/bass.wav" "$WORK/music.wav"
# shellcheck disable=SC2086
$SOX "$WORK/music.wav" $FORMAT "$OUT/HILOMUSICAL.wav" \
  gain -n -3 fade 0.02 13 1.2 trim 0 13

echo "build.sh: media written to $OUT"
