/* The firmware's variables (data and bss of its objects) in sections of
   their own, so that a fuzz target can save and restore them as blocks:
   the snapshot of a booted board (snapshot.cpp). Added to the linker's own
   script (INSERT). */
SECTIONS
{
  .velmor_fw_data : ALIGN(64)
  {
    __velmor_fw_data_start = .;
    *libvelmor_fw.a:*(.data .data.*)
    *velmor_fw_main.dir/*(.data .data.*)
    __velmor_fw_data_end = .;
  }
}
INSERT AFTER .data;
SECTIONS
{
  .velmor_fw_bss (NOLOAD) : ALIGN(64)
  {
    __velmor_fw_bss_start = .;
    *libvelmor_fw.a:*(.bss .bss.* COMMON)
    *velmor_fw_main.dir/*(.bss .bss.* COMMON)
    __velmor_fw_bss_end = .;
  }
}
INSERT AFTER .bss;
