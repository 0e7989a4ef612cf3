/* The firmware image. Flash: sectors 0-21 (0x00000..0x77FFF); sectors
 * 22-26 (0x78000..0x7CFFF) hold the non-volatile store and the boot loader
 * sits above 0x7D000. RAM: 32 KB less the boot ROM's top 32 bytes. */
MEMORY
{
    flash (rx)  : ORIGIN = 0x00000000, LENGTH = 0x78000
    ram   (rwx) : ORIGIN = 0x40000000, LENGTH = 32K - 32
}

/* No heap: the firmware allocates nothing. newlib-nano's printf family
 * links malloc, but snprintf never calls it, and printf to the console
 * falls back to unbuffered output when malloc fails (our _sbrk refuses). */
__heap_size = 0;
/* Sized from the high-water marks that velmor-bench measures (target/
 * README.md, "Stack and heap sizes"). User/System: 544 bytes deep at most,
 * plus the boot ROM's programming call (up to 128 bytes below its
 * caller), 352 bytes to spare. */
__stack_usr_size = 1024;
/* Interrupts do not nest: one routine and what it calls at a time, 92
 * bytes at most (the switch's interrupt routine), 68 to spare. */
__stack_irq_size = 160;
/* No FIQ source is used, and the FIQ, SWI, abort and undefined handlers
 * spin in place without touching memory: no stack for those modes. */
__stack_fiq_size = 0;
__stack_svc_size = 0;
__stack_abt_size = 0;
__stack_und_size = 0;

INCLUDE lpc21xx.ld
