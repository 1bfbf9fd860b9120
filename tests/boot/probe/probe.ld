/* The probe kernel's layout, linked at 0 and run wherever it is loaded: the header and code,
   the read-only data with the pseudo-random block, then (from the first 64 KiB boundary, where
   the code region ends) the stack, the few writable globals and the zeroed tail that the probe
   checks. The flat image ends with the block; the image size in the header covers the tail. */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(_start)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.head.text))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
        . = ALIGN(16);
        KEEP(*(.probe.block))
    }
    . = ALIGN(0x10000);
    probe_code_end = .;
    .data : { *(.data .data.*) }
    ASSERT(SIZEOF(.data) == 0, "the probe has no initialised writable data")
    .bss (NOLOAD) : {
        . = ALIGN(16);
        probe_stack_bottom = .;
        . += 0x10000;
        probe_stack_top = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(0x1000);
        probe_zero_tail_start = .;
        . += 0x100000;
        probe_zero_tail_end = .;
        . = ALIGN(0x10000);
    }
    probe_image_size = . - _start;

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.ARM.exidx*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
