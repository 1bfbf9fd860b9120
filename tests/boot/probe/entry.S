// The probe kernel's first bytes: the standard arm64 Image header, then the entry. The loader
// enters at byte 0 with the device tree in x0 and zero in x1..x3; the registers are kept in
// x19..x22 before anything else runs, then interrupts are masked, the exception vectors and the
// stack are set up and probe_main reports what was received. Every reference is PC-relative:
// the probe runs wherever it was placed.
    .section .head.text, "ax"
    .globl _start
_start:
    b       probe_entry             // code0
    .long   0                       // code1
    .quad   0                       // text_offset
    .quad   probe_image_size        // image_size: the whole image in memory, zeroed tail included
    .quad   0xa                     // flags: little-endian, 4 KiB pages, placeable anywhere
    .quad   0                       // res2
    .quad   0                       // res3
    .quad   0                       // res4
    .ascii  "ARM\x64"               // magic
    .long   0                       // res5

probe_entry:
    mov     x19, x0
    mov     x20, x1
    mov     x21, x2
    mov     x22, x3
    msr     daifset, #0xf
    isb
    adrp    x9, probe_stack_top
    add     x9, x9, :lo12:probe_stack_top
    mov     sp, x9
    // Vectors for the exception level we run at, so that a fault ends in a report and a
    // power-off instead of a silent hang.
    adr     x10, probe_vectors
    mrs     x11, CurrentEL
    cmp     x11, #(2 << 2)
    b.eq    1f
    msr     vbar_el1, x10
    b       2f
1:  msr     vbar_el2, x10
2:  isb
    mov     x0, x19
    mov     x1, x20
    mov     x2, x21
    mov     x3, x22
    adr     x4, _start
    bl      probe_main
3:  wfi
    b       3b

// Every vector branches to probe_exception with its slot number in x0; x19..x22 still hold the
// entry registers.
    .macro vector slot
    .balign 0x80
    mov     x0, #\slot
    b       probe_vector_common
    .endm

    .text
    .balign 0x800
probe_vectors:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    vector \slot
    .endr

probe_vector_common:
    adrp    x9, probe_stack_top
    add     x9, x9, :lo12:probe_stack_top
    mov     sp, x9
    mrs     x11, CurrentEL
    cmp     x11, #(2 << 2)
    b.eq    1f
    mrs     x1, esr_el1
    mrs     x2, elr_el1
    mrs     x3, far_el1
    b       2f
1:  mrs     x1, esr_el2
    mrs     x2, elr_el2
    mrs     x3, far_el2
2:  bl      probe_exception
3:  wfi
    b       3b

// probe_psci_call(function, conduit): conduit 0 = hvc, 1 = smc.
    .globl probe_psci_call
probe_psci_call:
    cbnz    x1, 1f
    hvc     #0
    ret
1:  smc     #0
    ret
