@ The OS entry points the firmware calls, for the link only. No RTOS is
@ linked in the cross build: the image is linked, never booted. Each name
@ below is a weak alias of one trap that stops the processor at a breakpoint,
@ so that every call the firmware makes resolves and the image's size is
@ known; the board's OS replaces them all. A firmware change that calls a new
@ OS entry point adds its name here.

	.syntax unified
	.thumb

	.section .text.tav_os_absent, "ax", %progbits
	.global tav_os_absent
	.type tav_os_absent, %function
	.thumb_func
tav_os_absent:
	bkpt #2
	b tav_os_absent
	.size tav_os_absent, . - tav_os_absent

	.macro os_entry name
	.weak \name
	.type \name, %function
	.thumb_set \name, tav_os_absent
	.endm

	os_entry _pthread_cleanup_pop
	os_entry _pthread_cleanup_push
	os_entry boardctl
	os_entry cfmakeraw
	os_entry cfsetispeed
	os_entry cfsetospeed
	os_entry cfsetspeed
	os_entry clearenv
	os_entry clock_gettime
	os_entry clock_settime
	os_entry exec_builtin
	os_entry getcontrol
	os_entry gran_initialize
	os_entry irq_attach
	os_entry mmcsd_spislotinitialize
	os_entry mount
	os_entry nxsched_foreach
	os_entry nxsched_get_tcb
	os_entry nxsched_self
	os_entry os_start
	os_entry pthread_attr_destroy
	os_entry pthread_attr_getschedparam
	os_entry pthread_attr_init
	os_entry pthread_attr_setschedparam
	os_entry pthread_attr_setschedpolicy
	os_entry pthread_attr_setstacksize
	os_entry pthread_create
	os_entry pthread_detach
	os_entry pthread_equal
	os_entry pthread_join
	os_entry pthread_mutex_destroy
	os_entry pthread_mutex_init
	os_entry pthread_mutex_lock
	os_entry pthread_mutex_unlock
	os_entry pthread_once
	os_entry pthread_self
	os_entry pthread_setname_np
	os_entry register_driver
	os_entry sched_lock
	os_entry sched_setscheduler
	os_entry sched_unlock
	os_entry sem_destroy
	os_entry sem_getvalue
	os_entry sem_init
	os_entry sem_post
	os_entry sem_setprotocol
	os_entry sem_trywait
	os_entry sem_wait
	os_entry sercon_main
	os_entry serdis_main
	os_entry stm32_bbsram_savepanic
	os_entry stm32_bbsraminitialize
	os_entry stm32_configgpio
	os_entry stm32_gpioread
	os_entry stm32_gpiosetevent
	os_entry stm32_gpiowrite
	os_entry stm32_i2cbus_initialize
	os_entry stm32_i2cbus_uninitialize
	os_entry stm32_serial_dma_poll
	os_entry stm32_spibus_initialize
	os_entry syslog
	os_entry task_create
	os_entry task_delete
	os_entry tav_access
	os_entry tav_close
	os_entry tav_dup2
	os_entry tav_fsync
	os_entry tav_ioctl
	os_entry tav_lseek
	os_entry tav_open
	os_entry tav_poll
	os_entry tav_read
	os_entry tav_rename
	os_entry tav_stat
	os_entry tav_unlink
	os_entry tav_write
	os_entry tcdrain
	os_entry tcflush
	os_entry tcgetattr
	os_entry tcsetattr
	os_entry unregister_driver
	os_entry up_intstack_size
	os_entry up_intstack_top
	os_entry up_progmem_eraseblock
	os_entry up_progmem_getpage
	os_entry up_progmem_write
	os_entry up_puts
	os_entry up_systemreset
	os_entry up_udelay
	os_entry usleep
	os_entry work_queue
