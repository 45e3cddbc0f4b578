// The system log of firmware code: syslog() writes its formatted text to the
// process console, as the OS's syslog channel does on the board's serial
// console. The priority is accepted and not shown; the text carries its own
// line end.
#include <emulation/vfs/console.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace
{
void syslog_text(const char *fmt, va_list ap)
{
	char small[256];
	va_list ap2;
	va_copy(ap2, ap);
	int n = vsnprintf(small, sizeof(small), fmt, ap2);
	va_end(ap2);

	if (n < 0) {
		return;
	}

	if ((size_t)n < sizeof(small)) {
		emu::console::output(small, (size_t)n);
		return;
	}

	char *big = (char *)malloc((size_t)n + 1);

	if (big) {
		vsnprintf(big, (size_t)n + 1, fmt, ap);
		emu::console::output(big, (size_t)n);
		free(big);
	}
}
} // namespace

extern "C" {

void __wrap_vsyslog(int priority, const char *fmt, va_list ap)
{
	(void)priority;
	syslog_text(fmt, ap);
}

void __wrap_syslog(int priority, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	__wrap_vsyslog(priority, fmt, ap);
	va_end(ap);
}

// The forms a fortified build calls.
void __wrap___vsyslog_chk(int priority, int flag, const char *fmt, va_list ap)
{
	(void)flag;
	__wrap_vsyslog(priority, fmt, ap);
}

void __wrap___syslog_chk(int priority, int flag, const char *fmt, ...)
{
	(void)flag;
	va_list ap;
	va_start(ap, fmt);
	__wrap_vsyslog(priority, fmt, ap);
	va_end(ap);
}

} // extern "C"
