/* The pin test image. It is flashed instead of the firmware: all flash
 * below the boot loader (0x7D000) is its own. RAM: 32 KB less the boot
 * ROM's top 32 bytes. */
MEMORY
{
    flash (rx)  : ORIGIN = 0x00000000, LENGTH = 0x7D000
    ram   (rwx) : ORIGIN = 0x40000000, LENGTH = 32K - 32
}

/* The board-test layout: after the data a 1 KB heap, 1 KB User/System
 * stack, 256 bytes each for IRQ and FIQ, nothing for the other modes. */
__heap_size = 1024;
__stack_usr_size = 1024;
__stack_irq_size = 256;
__stack_fiq_size = 256;
__stack_svc_size = 0;
__stack_abt_size = 0;
__stack_und_size = 0;

INCLUDE lpc21xx.ld
