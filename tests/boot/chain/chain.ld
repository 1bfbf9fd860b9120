/* The chain loader: headers in the first 0x1000 bytes, then one section with code and read-only
   data. File offsets equal RVAs. */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(chain_entry)

SECTIONS
{
    . = 0;
    .head : { KEEP(*(.chain.header)) . = 0x1000; }
    .text : {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(0x1000);
    }
    chain_text_size = SIZEOF(.text);
    chain_image_size = .;
    .data : { *(.data .data.* .bss .bss.* COMMON) }
    ASSERT(SIZEOF(.data) == 0, "the chain loader keeps its state on the stack")

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.ARM.exidx*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
