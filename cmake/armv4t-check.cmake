# Fails when an image holds an instruction the ARM7TDMI (ARMv4T) does not have, or any Thumb
# code. Run as: cmake -DOBJDUMP=<objdump> -DIMAGE=<elf> -P armv4t-check.cmake
#
# The list names the ARMv5 and later instructions a compiler or an assembler may produce for a
# newer core: interworking branches, count leading zeros, double-word transfers, preload,
# breakpoint, saturating and DSP multiplies, exclusive access, barriers, hints, byte reversal
# and extension, wide moves, the second coprocessor space, and the v6 state changes.

if(NOT OBJDUMP OR NOT IMAGE)
  message(FATAL_ERROR "armv4t-check: OBJDUMP and IMAGE must be given")
endif()

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${IMAGE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "armv4t-check: ${OBJDUMP} failed on ${IMAGE}: ${err}")
endif()

set(cond "(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?")
set(v5plus
  "blx" "clz" "ldrd" "strd" "pld" "pli" "bkpt"
  "qadd" "qsub" "qdadd" "qdsub"
  "smla[bt][bt]" "smlaw[bt]" "smul[bt][bt]" "smulw[bt]" "smlal[bt][bt]"
  "ldrex[bhd]?" "strex[bhd]?" "clrex" "dmb" "dsb" "isb" "wfi" "wfe" "sev" "yield"
  "rev" "rev16" "revsh" "rbit" "[su]xt[abh]+16?" "movw" "movt" "bfc" "bfi" "[su]bfx"
  "cdp2" "ldc2l?" "stc2l?" "mcr2" "mrc2" "mcrr2?" "mrrc2?"
  "cps(ie|id)?" "srs(ia|ib|da|db)?" "rfe(ia|ib|da|db)?" "setend"
  "[su]h?add(8|16)" "[su]h?sub(8|16)" "usada?8" "sel" "[su]sat(16)?" "pkh(bt|tb)"
  "smmul" "smmla" "smmls" "smuad" "smusd" "smlad" "smlsd" "umaal" "sdiv" "udiv")
list(JOIN v5plus "|" alternatives)
set(bad_regex "^(${alternatives})${cond}$")

string(REPLACE "\n" ";" lines "${listing}")
set(bad "")
set(count 0)
foreach(line IN LISTS lines)
  # Instruction lines: "<address>:\t<mnemonic>\t<operands>"
  if(line MATCHES "^ *([0-9a-f]+):\t([a-z0-9.]+)")
    set(addr "${CMAKE_MATCH_1}")
    set(mnemonic "${CMAKE_MATCH_2}")
    math(EXPR count "${count} + 1")
    if(mnemonic MATCHES "${bad_regex}")
      string(APPEND bad "  ${addr}: ${mnemonic}\n")
    endif()
  endif()
endforeach()

# Thumb code shows up as $t mapping symbols in the symbol table.
execute_process(COMMAND ${OBJDUMP} -t --special-syms ${IMAGE} OUTPUT_VARIABLE symbols)
if(symbols MATCHES "[ \t]\\$t(\\.[0-9]+)?(\n|$)")
  string(APPEND bad "  Thumb code present ($t mapping symbol)\n")
endif()

if(count EQUAL 0)
  message(FATAL_ERROR "armv4t-check: no instructions found in ${IMAGE}")
endif()
if(bad)
  message(FATAL_ERROR "armv4t-check: ${IMAGE} holds code the ARM7TDMI cannot run:\n${bad}")
endif()
