# Checks of the media packer, run as a CMake script by CTest:
#   cmake -DPACKER=mediapack -DMEDIA_DIR=media/out -DWORK=scratch -P packer_check.cmake
# - the committed files are laid out at their RAM addresses, zero between them;
# - a file that exactly fills its room is taken, one byte more is refused (exit 2, with the file
#   and its room named);
# - a missing file and a file of the wrong kind are refused (exit 2).

cmake_minimum_required(VERSION 3.25)
foreach(var PACKER MEDIA_DIR WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "packer_check: ${var} is not set")
  endif()
endforeach()

set(BASE 0x0c210000)
set(ITEMS
    INICIO.bmp:0x0c210000 ESPERE.bmp:0x0c220000 ABRIR.bmp:0x0c230000 CERRAR.bmp:0x0c240000
    PASE.bmp:0x0c250000 CERO.wav:0x0c400000 UNO.wav:0x0c420000 DOS.wav:0x0c440000
    TRES.wav:0x0c460000 CUATRO.wav:0x0c480000 CINCO.wav:0x0c4a0000 SEIS.wav:0x0c4d0000
    SIETE.wav:0x0c4f0000 OCHO.wav:0x0c510000 NUEVE.wav:0x0c540000 CAJANUMERO.wav:0x0c560000
    CERRAR2.wav:0x0c5b0000 HILOMUSICAL.wav:0x0c630000)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# pack(DIR OUT RESULT STDERR)
function(pack dir out result_var err_var)
  execute_process(COMMAND ${PACKER} --dir ${dir} --out ${out}
                  RESULT_VARIABLE result ERROR_VARIABLE err OUTPUT_QUIET)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()

# expect_refused(DIR WHAT PATTERN): the packer exits 2 and says PATTERN.
function(expect_refused dir what pattern)
  pack(${dir} ${WORK}/refused.bin result err)
  if(NOT result EQUAL 2)
    message(FATAL_ERROR "${what}: expected exit status 2, got '${result}' (${err})")
  endif()
  if(NOT err MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: message '${err}' does not match '${pattern}'")
  endif()
  if(EXISTS ${WORK}/refused.bin)
    message(FATAL_ERROR "${what}: an image was written although the packer refused")
  endif()
endfunction()

# A copy of the committed media that a case may then spoil.
function(copy_media dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(item ${ITEMS})
    string(REGEX REPLACE ":.*" "" name ${item})
    file(COPY_FILE ${MEDIA_DIR}/${name} ${dir}/${name})
  endforeach()
endfunction()

# --- the committed media, laid out --------------------------------------------------------------
pack(${MEDIA_DIR} ${WORK}/media.bin result err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "packing the committed media failed (${result}): ${err}")
endif()
foreach(item ${ITEMS})
  string(REGEX REPLACE ":.*" "" name ${item})
  string(REGEX REPLACE ".*:" "" address ${item})
  math(EXPR offset "${address} - ${BASE}")
  file(SIZE ${MEDIA_DIR}/${name} size)
  file(READ ${MEDIA_DIR}/${name} expected HEX)
  file(READ ${WORK}/media.bin seen OFFSET ${offset} LIMIT ${size} HEX)
  if(NOT seen STREQUAL expected)
    message(FATAL_ERROR "${name} is not at offset ${offset} of media.bin")
  endif()
  math(EXPR after "${offset} + ${size}")
  set(last_end ${after})
  if(NOT name STREQUAL "HILOMUSICAL.wav")
    file(READ ${WORK}/media.bin gap OFFSET ${after} LIMIT 4 HEX)
    if(NOT gap STREQUAL "00000000")
      message(FATAL_ERROR "the gap after ${name} is not zero: ${gap}")
    endif()
  endif()
endforeach()
file(SIZE ${WORK}/media.bin image_size)
if(NOT image_size EQUAL last_end)
  message(FATAL_ERROR "media.bin is ${image_size} bytes, expected ${last_end}")
endif()

# --- a file that fills its room exactly, and one byte more ------------------------------------
copy_media(${WORK}/full)
file(SIZE ${WORK}/full/CERO.wav size)
math(EXPR pad "131072 - ${size}")
string(REPEAT "A" ${pad} padding)
file(APPEND ${WORK}/full/CERO.wav "${padding}")
pack(${WORK}/full ${WORK}/full.bin result err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a CERO.wav of exactly 128 KiB was refused (${result}): ${err}")
endif()
file(APPEND ${WORK}/full/CERO.wav "A")
expect_refused(${WORK}/full "CERO.wav one byte over its room"
               "CERO\\.wav' is 131073 bytes; its room at 0x0c400000 holds 131072 bytes")

# The last item's room ends at the handler table (0x0c7fff00).
copy_media(${WORK}/music)
file(SIZE ${WORK}/music/HILOMUSICAL.wav size)
math(EXPR pad "0x0c7fff00 - 0x0c630000 - ${size} + 1")
string(REPEAT "A" ${pad} padding)
file(APPEND ${WORK}/music/HILOMUSICAL.wav "${padding}")
expect_refused(${WORK}/music "HILOMUSICAL.wav reaching the handler table"
               "HILOMUSICAL\\.wav' is 1900289 bytes; its room at 0x0c630000 holds 1900288 bytes")

# --- missing and wrong files ----------------------------------------------------------------------
copy_media(${WORK}/missing)
file(REMOVE ${WORK}/missing/NUEVE.wav)
expect_refused(${WORK}/missing "NUEVE.wav missing" "cannot read '.*NUEVE\\.wav'")

copy_media(${WORK}/wrong)
file(COPY_FILE ${MEDIA_DIR}/CERO.wav ${WORK}/wrong/PASE.bmp)
expect_refused(${WORK}/wrong "a sound in place of PASE.bmp" "PASE\\.bmp' is not a BMP picture")
copy_media(${WORK}/wrong)
file(COPY_FILE ${MEDIA_DIR}/PASE.bmp ${WORK}/wrong/DOS.wav)
expect_refused(${WORK}/wrong "a picture in place of DOS.wav" "DOS\\.wav' is not a RIFF/WAVE sound")

file(REMOVE_RECURSE ${WORK})
