// sercon and serdis for firmware code: the same USB serial device the
// shell's commands connect.
#include <cerrno>
#include <emulation/shell.h>
#include <nuttx/usb/cdcacm.h>

extern "C" {

int sercon_main(int, char *[])
{
	emu::ShellServices *s = emu::shell_services();
	return s != nullptr ? s->sercon() : -ENODEV;
}

int serdis_main(int, char *[])
{
	emu::ShellServices *s = emu::shell_services();
	return s != nullptr ? s->serdis() : -ENODEV;
}

} // extern "C"
