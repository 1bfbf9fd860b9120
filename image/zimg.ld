/* Layout of the boot image. File offsets equal RVAs: the headers fill the first 0x1000 bytes,
   .text follows at 0x1000 with the code, the payload (zstd frame and size word) and the
   read-only data, and .data (0x200 bytes of raw data, 0x400 in memory) closes the file.
   The payload object and zimg_image_code_size_value come from the builder. */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(boot_compressed_payload)

SECTIONS
{
    . = 0;
    .head : { KEEP(*(.zimg.header)) }
    ASSERT(SIZEOF(.head) == 0x1000, "the container and PE headers must fill exactly 0x1000 bytes")

    . = 0x1000;
    .text : {
        *(.text .text.*)
        zimg_payload_start = .;
        KEEP(*(.zimg.payload))
        zimg_payload_end = .;
        /* image_code_size opens the read-only data, at the first 4-byte boundary behind the
           size word: a reader of the flat file finds it there without symbols. */
        . = ALIGN(4);
        image_code_size = .;
        LONG(zimg_image_code_size_value)
        *(.rodata .rodata.*)
        . = ALIGN(0x1000);
    }
    zimg_text_size = SIZEOF(.text);

    .data : {
        zimg_data_start = .;
        *(.data .data.*)
        zimg_data_end = .;
        . = MAX(., zimg_data_start + 0x200);
    }
    .bss (NOLOAD) : {
        *(.bss .bss.* COMMON)
        zimg_bss_end = .;
    }

    zimg_payload_offset = zimg_payload_start;
    zimg_payload_size = zimg_payload_end - zimg_payload_start - 4;
    zimg_size_of_image = zimg_data_start + 0x400;

    ASSERT(zimg_data_end - zimg_data_start <= 0x200, "initialised data outgrows the 0x200 raw bytes of .data")
    ASSERT(zimg_bss_end <= zimg_data_start + 0x400, "globals outgrow the 0x400 bytes of .data")
    ASSERT(zimg_payload_end - zimg_payload_start >= 4, "the payload needs its size word")

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.ARM.exidx*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
