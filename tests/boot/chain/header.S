// The chain loader's first 0x1000 bytes: a DOS stub that only names the PE header, the PE32+
// headers and one code section. ImageBase is 0 and there are no base relocations (the code is
// PC-relative), with "relocations stripped" clear so that the firmware loads it anywhere.
    .section .chain.header, "a"
dos_header:
    .ascii  "MZ"
    .fill   0x3a, 1, 0
    .long   pe_header - dos_header  // e_lfanew

pe_header:
    .ascii  "PE\0\0"
    .short  0xAA64                  // Machine: AArch64
    .short  1                       // NumberOfSections
    .long   0                       // TimeDateStamp
    .long   0                       // PointerToSymbolTable
    .long   0                       // NumberOfSymbols
    .short  section_table - optional_header
    .short  0x206                   // executable image, line numbers and debug information stripped

optional_header:
    .short  0x20B                   // PE32+
    .byte   0, 0
    .long   chain_text_size         // SizeOfCode
    .long   0                       // SizeOfInitializedData
    .long   0                       // SizeOfUninitializedData
    .long   chain_entry             // AddressOfEntryPoint (ImageBase 0: the address is the RVA)
    .long   0x1000                  // BaseOfCode
    .quad   0                       // ImageBase
    .long   0x1000                  // SectionAlignment
    .long   0x200                   // FileAlignment
    .short  0, 0, 0, 0, 0, 0        // operating-system, image and subsystem versions
    .long   0                       // Win32VersionValue
    .long   chain_image_size        // SizeOfImage
    .long   0x1000                  // SizeOfHeaders
    .long   0                       // CheckSum
    .short  10                      // Subsystem: EFI application
    .short  0                       // DllCharacteristics
    .quad   0, 0, 0, 0              // stack and heap
    .long   0                       // LoaderFlags
    .long   6                       // NumberOfRvaAndSizes
    .fill   6 * 8, 1, 0

section_table:
    .ascii  ".text\0\0\0"
    .long   chain_text_size         // VirtualSize
    .long   0x1000                  // VirtualAddress
    .long   chain_text_size         // SizeOfRawData
    .long   0x1000                  // PointerToRawData
    .long   0, 0
    .short  0, 0
    .long   0x60000020              // code, execute, read (all state lives on the stack)
