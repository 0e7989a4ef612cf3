/* Start-up code of both images: the exception vectors, one stack per
 * processor mode, data initialisation, static constructors, main.
 *
 * Built twice: with VELMOR_CRT0_CLOCK_INIT the reset path first brings the
 * core clock up (firmware); without it nothing but RAM is touched before
 * main (the pin test image, which may reach no peripheral but the pins). */

    .syntax unified
    .arm

/* Processor modes and the CPSR's interrupt mask bits. */
#define MODE_USR 0x10
#define MODE_FIQ 0x11
#define MODE_IRQ 0x12
#define MODE_SVC 0x13
#define MODE_ABT 0x17
#define MODE_UND 0x1B
#define MODE_SYS 0x1F
#define I_BIT 0x80
#define F_BIT 0x40

/* The stacks' fill, recognisable in a RAM dump. */
#define STACK_PAINT 0xDEADBEEF

/* Each entry loads the pc from the word 0x20 further on (pc reads 8 ahead).
 * The word at 0x14 is the boot loader's checksum: vector_checksum.py patches
 * it after the link so that the eight vector words sum to zero. The IRQ
 * entry jumps straight to the address the VIC offers in VICVectAddr
 * (0x18 + 8 - 0xFF0 = 0xFFFFF030): the routines there are complete IRQ
 * handlers, with their own entry and return. */
    .section .vectors, "ax", %progbits
    .global _vectors
_vectors:
    ldr pc, [pc, #0x18]             @ 0x00 reset
    ldr pc, [pc, #0x18]             @ 0x04 undefined instruction
    ldr pc, [pc, #0x18]             @ 0x08 software interrupt
    ldr pc, [pc, #0x18]             @ 0x0C prefetch abort
    ldr pc, [pc, #0x18]             @ 0x10 data abort
    .word 0                         @ 0x14 boot loader checksum
    ldr pc, [pc, #-0xFF0]           @ 0x18 IRQ: VICVectAddr
    ldr pc, [pc, #0x18]             @ 0x1C FIQ

    .word _start                    @ 0x20
    .word undefinedHandler          @ 0x24
    .word swiHandler                @ 0x28
    .word prefetchAbortHandler      @ 0x2C
    .word dataAbortHandler          @ 0x30
    .word unusedVectorHandler       @ 0x34 (no vector loads it)
    .word unusedVectorHandler       @ 0x38 (IRQ goes through the VIC)
    .word fiqHandler                @ 0x3C

/* The vectors while MEMMAP = 2 maps the bottom of RAM at 0: during the boot
 * ROM's flash programming, when the flash cannot be read. Only IRQ is
 * expected then (the console's receive routine, which is in RAM too); the
 * others spin in place. Copied to RAM with the initialised data. */
    .section .ramvectors, "awx", %progbits
    .global _ramVectors
_ramVectors:
    .rept 6
    b       .                       @ 0x00-0x14: no way on from these
    .endr
    ldr     pc, [pc, #-0xFF0]       @ 0x18 IRQ: VICVectAddr
    b       .                       @ 0x1C FIQ

/* Walks a table of constructor addresses from \first to \last. */
    .macro CALL_TABLE first, last
    ldr     r4, =\first
    ldr     r5, =\last
1:  cmp     r4, r5
    bhs     2f
    ldr     r3, [r4], #4
    mov     lr, pc
    bx      r3
    b       1b
2:
    .endm

    .section .text.reset, "ax", %progbits
    .global _start
    .type _start, %function
_start:
    /* The core comes out of reset in Supervisor mode with IRQ and FIQ
     * masked. Give every mode its stack (sizes from the linker script; a
     * mode without one shares the boundary of its neighbour, which is safe
     * because its handler never touches memory), ending in System mode. */
    msr     cpsr_c, #(MODE_UND | I_BIT | F_BIT)
    ldr     sp, =__stack_und_top
    msr     cpsr_c, #(MODE_ABT | I_BIT | F_BIT)
    ldr     sp, =__stack_abt_top
    msr     cpsr_c, #(MODE_FIQ | I_BIT | F_BIT)
    ldr     sp, =__stack_fiq_top
    msr     cpsr_c, #(MODE_IRQ | I_BIT | F_BIT)
    ldr     sp, =__stack_irq_top
    msr     cpsr_c, #(MODE_SVC | I_BIT | F_BIT)
    ldr     sp, =__stack_svc_top
    msr     cpsr_c, #(MODE_SYS | I_BIT | F_BIT)
    ldr     sp, =__stack_usr_top

#if defined(VELMOR_CRT0_CLOCK_INIT)
    /* PLL and memory accelerator first, so that the copy below already
     * runs at full speed. lpcClockInit uses constants only: .data and .bss
     * are not set up yet. */
    bl      lpcClockInit
#endif

    /* Initialised data from its load address in flash. */
    ldr     r0, =__data_load
    ldr     r1, =__data_start
    ldr     r2, =__data_end
1:  cmp     r1, r2
    ldrlo   r3, [r0], #4
    strlo   r3, [r1], #4
    blo     1b

    /* Uninitialised data to zero. */
    ldr     r1, =__bss_start
    ldr     r2, =__bss_end
    mov     r3, #0
1:  cmp     r1, r2
    strlo   r3, [r1], #4
    blo     1b

    /* Paint every stack, so that the deepest use of each can be measured
     * later as the lowest word that no longer holds the pattern. Nothing is
     * live on any stack at this point. */
    ldr     r1, =__stacks_start
    ldr     r2, =__stacks_end
    ldr     r3, =STACK_PAINT
1:  cmp     r1, r2
    strlo   r3, [r1], #4
    blo     1b

    /* Static constructors; with -nostartfiles there is no _init to do it.
     * The linker script puts .preinit_array right before .init_array, so
     * one walk calls both in their order. */
    CALL_TABLE __preinit_array_start, __init_array_end

    /* main runs in System mode with IRQ and FIQ still masked; the firmware
     * unmasks them itself once its interrupt routines are in place. */
    bl      main
    /* main does not return; should it, stay here rather than run on. */
mainReturned:
    b       mainReturned
    .size _start, . - _start
    .ltorg

/* The other exceptions end the run in a loop of their own, one per cause,
 * so that a debugger halting the core sees at once what happened. They
 * touch no memory, which is why those modes need no stack. Weak: a module
 * may bring a real handler. */
    .section .text.exceptions, "ax", %progbits
    .macro SPIN_HANDLER name
    .weak \name
    .type \name, %function
\name:
    b       \name
    .size \name, . - \name
    .endm

    SPIN_HANDLER undefinedHandler
    SPIN_HANDLER swiHandler
    SPIN_HANDLER prefetchAbortHandler
    SPIN_HANDLER dataAbortHandler
    SPIN_HANDLER fiqHandler
    SPIN_HANDLER unusedVectorHandler

/* The body of a loop that waits for a device: returns at once. Out of
 * line so that it has an address of its own: an emulator running the image
 * sees there that the core has nothing to do until the next device event. */
    .section .text.velmorSpin, "ax", %progbits
    .global velmorSpin
    .type velmorSpin, %function
velmorSpin:
    bx      lr
    .size velmorSpin, . - velmorSpin

    .section .note.GNU-stack, "", %progbits
