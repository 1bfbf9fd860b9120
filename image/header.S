// The first 0x1000 bytes of the boot image: the 64-byte container header, then the PE32+
// headers and the section table. Sizes and offsets are numbers computed by the linker script.
    .section .zimg.header, "a"
    .globl container_header
container_header:
    // container_header (64 bytes)
    .ascii "MZ"                     // dos_magic
    .short 0
    .ascii "zimg"                   // container_magic
    .long zimg_payload_offset       // payload_offset
    .long zimg_payload_size         // payload_size
    .quad 0                         // reserved
    .ascii "zstd"                   // compression_name, NUL-padded to 32 bytes
    .fill 28, 1, 0
    .long 0x818223CD                // image_magic
    .long pe_header - container_header  // pe_header_offset (e_lfanew)

pe_header:
    .ascii "PE\0\0"
    // COFF file header
    .short 0xAA64                   // Machine: AArch64
    .short 2                        // NumberOfSections
    .long 0                         // TimeDateStamp
    .long 0                         // PointerToSymbolTable
    .long 0                         // NumberOfSymbols
    .short section_table - optional_header  // SizeOfOptionalHeader (160)
    .short 0x206                    // executable image, line numbers and debug information stripped

optional_header:
    .short 0x20B                    // PE32+
    .byte 0, 0                      // linker version 0.0
    .long zimg_text_size            // SizeOfCode
    .long 0x400                     // SizeOfInitializedData
    .long 0                         // SizeOfUninitializedData
    .long boot_compressed_payload   // AddressOfEntryPoint (ImageBase is 0: the address is the RVA)
    .long 0x1000                    // BaseOfCode
    .quad 0                         // ImageBase
    .long 0x1000                    // SectionAlignment
    .long 0x200                     // FileAlignment
    .short 0, 0                     // operating-system version 0.0
    .short 3, 0                     // image version 3.0
    .short 0, 0                     // subsystem version 0.0
    .long 0                         // Win32VersionValue
    .long zimg_size_of_image        // SizeOfImage
    .long 0x1000                    // SizeOfHeaders
    .long 0                         // CheckSum
    .short 10                       // Subsystem: EFI application
    .short 0x100                    // DllCharacteristics: NX compatible
    .quad 0, 0, 0, 0                // stack and heap reserve/commit
    .long 0                         // LoaderFlags
    .long 6                         // NumberOfRvaAndSizes
    .fill 6 * 8, 1, 0               // no imports, exports, resources, exceptions, certificates, relocations

section_table:
    .ascii ".text\0\0\0"
    .long zimg_text_size            // VirtualSize
    .long 0x1000                    // VirtualAddress
    .long zimg_text_size            // SizeOfRawData
    .long 0x1000                    // PointerToRawData
    .long 0, 0                      // relocations, line numbers
    .short 0, 0
    .long 0x60000020                // code, execute, read

    .ascii ".data\0\0\0"
    .long 0x400                     // VirtualSize
    .long zimg_data_start           // VirtualAddress
    .long 0x200                     // SizeOfRawData
    .long zimg_data_start           // PointerToRawData
    .long 0, 0
    .short 0, 0
    .long 0xC0000040                // initialised data, read, write

    .org container_header + 0x1000, 0
