/* The firmware's variables (data and bss of its objects) in one section of
   their own, so that a fuzz target can save and restore them as a block:
   the snapshot of a booted board (snapshot.cpp). Added to the linker's own
   script (INSERT). */
SECTIONS
{
  .velmor_fw_state : ALIGN(64)
  {
    __velmor_fw_state_start = .;
    *libvelmor_fw.a:*(.data .data.* .bss .bss.* COMMON)
    *velmor_fw_main.dir/*(.data .data.* .bss .bss.* COMMON)
    __velmor_fw_state_end = .;
  }
}
INSERT AFTER .data;
