// The board process: one Linux process is one board.
#include <emulation/process.h>

int main(int argc, char *argv[])
{
	return emu::process_main(argc, argv);
}

#if defined(__SANITIZE_THREAD__)
// The board ends at once, as a reset does, while its tasks run: a task that
// has just ended may still wait for the reaper's join. That is no leaked
// thread, so the thread sanitizer is not to report it.
extern "C" const char *__tsan_default_options()
{
	return "report_thread_leaks=0";
}
#endif
