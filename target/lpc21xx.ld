/* Section layout shared by both images. The including script defines the
 * MEMORY regions `flash` and `ram` and the sizes __heap_size and
 * __stack_{usr,irq,fiq,svc,abt,und}_size (bytes, multiples of 8).
 *
 * RAM from the bottom: .data, .bss, the heap, then the stacks, each growing
 * down from its top, User/System lowest. Everything sits below the top 32
 * bytes of SRAM, which the boot ROM's programming call uses for itself. */

/* Entry at the reset vector: a debugger that loads the ELF and starts it at
 * its entry runs the image as a reset would. (Also keeps the HEX file free
 * of a start address record, which serial loaders have no use for.) */
ENTRY(_vectors)

SECTIONS
{
    /* Exception vectors at address 0, where the core fetches them. */
    .vectors 0x00000000 :
    {
        KEEP(*(.vectors))
    } > flash

    .text :
    {
        *(.text.reset)
        *(.text.startup .text.startup.*)
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } > flash

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > flash

    /* Unwind tables of library code; -fno-exceptions code adds none. */
    .ARM.extab :
    {
        *(.ARM.extab .ARM.extab.* .gnu.linkonce.armextab.*)
    } > flash

    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx .ARM.exidx.*)
        __exidx_end = .;
    } > flash

    /* Static constructors, run by the start-up code (there is no _init). */
    .init_array :
    {
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        . = ALIGN(4);
    } > flash

    /* Destructors never run: main does not return. Kept for the map only. */
    .fini_array :
    {
        KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
        KEEP(*(.fini_array))
    } > flash

    /* Initialised data: stored in flash after the code, copied to RAM by
     * words. First the vectors for MEMMAP = 2 (at the bottom of RAM, which
     * that mode maps at 0) and the code that runs while the flash cannot
     * be read. Nothing inside the section but its input: a symbol or an
     * assignment to dot would keep an empty .data in the ELF with its load
     * address at its RAM address, and objcopy would then pad the .bin up to
     * 0x40000000. */
    .data : ALIGN(4)
    {
        KEEP(*(.ramvectors))
        *(.ramfunc .ramfunc.*)
        *(.data .data.*)
    } > ram AT > flash
    __data_start = ADDR(.data);
    __data_end = ALIGN(ADDR(.data) + SIZEOF(.data), 4);
    __data_load = LOADADDR(.data);
    __flash_end = LOADADDR(.data) + SIZEOF(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > ram

    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_start = .;
        . = . + __heap_size;
        __heap_end = .;
    } > ram

    /* The stacks, one block; the start-up code paints it so that the
     * deepest use of each stack can be read from RAM later. */
    .stacks (NOLOAD) : ALIGN(8)
    {
        __stacks_start = .;
        . = . + __stack_usr_size;
        __stack_usr_top = .;
        . = . + __stack_irq_size;
        __stack_irq_top = .;
        . = . + __stack_fiq_size;
        __stack_fiq_top = .;
        . = . + __stack_svc_size;
        __stack_svc_top = .;
        . = . + __stack_abt_size;
        __stack_abt_top = .;
        . = . + __stack_und_size;
        __stack_und_top = .;
        __stacks_end = .;
    } > ram
    __ram_end = __stacks_end;

    /* newlib's own _sbrk would look for `end`; ours uses the heap bounds. */
    end = __heap_start;

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(_ramVectors == ORIGIN(ram),
       "the RAM vectors must sit at the bottom of RAM, where MEMMAP = 2 maps them")
ASSERT(SIZEOF(.vectors) == 0x40,
       "the vector table must be 8 vectors and 8 address words (64 bytes)")
ASSERT(__preinit_array_end == __init_array_start,
       "the start-up code walks both constructor tables as one")
ASSERT(__flash_end <= ORIGIN(flash) + LENGTH(flash),
       "image does not fit the flash given to it")
ASSERT(__ram_end <= ORIGIN(ram) + LENGTH(ram),
       "data, bss, heap and stacks do not fit the RAM below the boot ROM's 32 bytes")
ASSERT((__heap_size % 8) == 0 && (__stack_usr_size % 8) == 0 && (__stack_irq_size % 8) == 0
       && (__stack_fiq_size % 8) == 0 && (__stack_svc_size % 8) == 0
       && (__stack_abt_size % 8) == 0 && (__stack_und_size % 8) == 0,
       "heap and stack sizes must be multiples of 8 (8-byte stack alignment)")
