/* Link map of the firmware image: one contiguous block in RAM from 0x0c100000, entered at main.
 *
 *   .text       code (the image's first byte is the first byte of code)
 *   .rodata     constant data
 *   .data       initialised variables
 *   .bss        zero-initialised variables
 *   .lcdbuffer  the LCD frame buffer, 38,400 bytes, 4-byte aligned, within one 4 MB block
 *
 * No start code runs before main, so nothing would clear .bss: the zero-initialised sections are
 * laid out with their zeros IN the image (file contents, not NOBITS), and any loader that copies
 * the image, from the ELF segments or from the flat binary, gives every variable its load value.
 *
 * Symbols for the start-up report and the memory pool: _code_start, _code_end, _code_size,
 * _data_start (= _code_end), _data_end, _data_size (.rodata + .data + .bss, the frame buffer not
 * counted), _total_size (= _code_size + _data_size) and _image_end (= _data_end). */

ENTRY(main)

IMAGE_BASE = 0x0c100000;
MEDIA_BASE = 0x0c210000;   /* the preloaded pictures and sounds begin here */
LCD_BUFFER_BYTES = 38400;

SECTIONS
{
  . = IMAGE_BASE;

  .text : ALIGN(4)
  {
    _code_start = .;
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    . = ALIGN(4);
  }
  _code_end = .;
  _data_start = .;

  .rodata : ALIGN(4)
  {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  }

  .data : ALIGN(4)
  {
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
  }

  /* Zero-initialised variables as file contents: the output section starts with a data word
   * (a zero), which makes the linker write the whole section, zeros included, into the image. */
  .bss : ALIGN(4)
  {
    _bss_start = .;
    LONG(0)
    *(.bss .bss.* .gnu.linkonce.b.* COMMON)
    . = ALIGN(4);
  }

  .lcdbuffer : ALIGN(4)
  {
    _lcdbuffer_start = .;
    KEEP(*(.lcdbuffer .lcdbuffer.*))
    . = ALIGN(4);
    _lcdbuffer_end = .;
  }

  _data_end = .;
  _image_end = .;
  _data_size = SIZEOF(.rodata) + SIZEOF(.data) + SIZEOF(.bss);
  _code_size = _code_end - _code_start;
  _total_size = _code_size + _data_size;

  /* Nothing may need running before main. */
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  .fini_array : { *(.fini_array .fini_array.* .dtors .dtors.*) }

  /* Unwinding tables: no exceptions in the image. */
  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .eh_frame* .note.GNU-stack .comment) }

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_pubnames 0 : { *(.debug_pubnames) }
  .debug_pubtypes 0 : { *(.debug_pubtypes) }
}

ASSERT(_code_start == IMAGE_BASE, "the image must begin with its code at 0x0c100000")
ASSERT(SIZEOF(.init_array) == 0 && SIZEOF(.fini_array) == 0,
       "static constructors or destructors: nothing runs before main")
ASSERT(SIZEOF(.lcdbuffer) == 0 || SIZEOF(.lcdbuffer) == LCD_BUFFER_BYTES,
       ".lcdbuffer must hold exactly the 38,400-byte frame buffer")
ASSERT(SIZEOF(.lcdbuffer) == 0 ||
       (_lcdbuffer_start >> 22) == ((_lcdbuffer_end - 1) >> 22),
       "the frame buffer must not cross a 4 MB boundary")
ASSERT(_image_end <= MEDIA_BASE, "the image overlaps the preloaded media at 0x0c210000")
