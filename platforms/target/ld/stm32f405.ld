/* The STM32F405's memories: 1 MiB of flash, 128 KiB of SRAM and 64 KiB of
 * core-coupled RAM (data only, no DMA). Initialised data is loaded from flash;
 * the main stack is at the top of SRAM, the heap below it. */

MEMORY
{
	FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 1024K
	SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
	CCM (rw)   : ORIGIN = 0x10000000, LENGTH = 64K
}

ENTRY(tav_reset_handler)

_main_stack_size = 4K;

SECTIONS
{
	.vectors : ALIGN(4)
	{
		KEEP(*(.vectors))
	} > FLASH

	.text : ALIGN(4)
	{
		*(.text .text.*)
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
		KEEP(*(.init))
		KEEP(*(.fini))
	} > FLASH

	.rodata : ALIGN(4)
	{
		*(.rodata .rodata.*)
	} > FLASH

	.ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
	.ARM.exidx : { __exidx_start = .; *(.ARM.exidx* .gnu.linkonce.armexidx.*); __exidx_end = .; } > FLASH

	.init_array : ALIGN(4)
	{
		__preinit_array_start = .;
		KEEP(*(.preinit_array))
		__preinit_array_end = .;
		__init_array_start = .;
		KEEP(*(SORT(.init_array.*)))
		KEEP(*(.init_array))
		__init_array_end = .;
		__fini_array_start = .;
		KEEP(*(SORT(.fini_array.*)))
		KEEP(*(.fini_array))
		__fini_array_end = .;
	} > FLASH

	.data : ALIGN(4)
	{
		_sdata = .;
		*(.data .data.*)
		. = ALIGN(4);
		_edata = .;
	} > SRAM AT > FLASH
	_sidata = LOADADDR(.data);

	.bss (NOLOAD) : ALIGN(4)
	{
		_sbss = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4);
		_ebss = .;
	} > SRAM

	/* Data that no DMA reaches can go to the core-coupled RAM. */
	.ccm (NOLOAD) : ALIGN(4)
	{
		*(.ccm .ccm.*)
	} > CCM

	/* The main stack at the top of SRAM; the heap is what lies between the
	 * static data and it. */
	.stack ORIGIN(SRAM) + LENGTH(SRAM) - _main_stack_size (NOLOAD) :
	{
		. += _main_stack_size;
		_estack = .;
	} > SRAM

	end = _ebss;
	_heap_start = _ebss;
	_heap_end = ORIGIN(SRAM) + LENGTH(SRAM) - _main_stack_size;
	ASSERT(_heap_start <= _heap_end, "the static data and the main stack do not fit in SRAM")

	/DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }
}
