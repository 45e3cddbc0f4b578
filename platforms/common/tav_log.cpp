// Console logging: module lines and raw lines on the task's standard output.
#include <tav_platform_common/log.h>

#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

const char *const __tav_log_level_str[5] = {"DEBUG", "INFO", "WARN", "ERROR", "PANIC"};

namespace
{

// A line holds at most this many characters before its new line.
constexpr int MAX_TEXT = 126;
constexpr size_t LINE_SIZE = 128;

std::atomic<tav_log_publish_hook_t> g_publish_hook{nullptr};

// Appends formatted text at `pos`, never past MAX_TEXT characters; returns the
// new length.
int append(char *buf, int pos, const char *fmt, va_list args)
{
	if (pos >= MAX_TEXT) {
		return MAX_TEXT;
	}

	const int n = vsnprintf(buf + pos, static_cast<size_t>(MAX_TEXT + 1 - pos), fmt, args);

	if (n < 0) {
		buf[pos] = '\0';
		return pos;
	}

	return (pos + n > MAX_TEXT) ? MAX_TEXT : pos + n;
}

int append_printf(char *buf, int pos, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

int append_printf(char *buf, int pos, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	pos = append(buf, pos, fmt, args);
	va_end(args);
	return pos;
}

} // namespace

extern "C" void tav_log_set_publish_hook(tav_log_publish_hook_t hook)
{
	g_publish_hook.store(hook);
}

extern "C" void tav_log_modulename(int level, const char *module_name, const char *fmt, ...)
{
	if (level <= TAV_LOG_LEVEL_DEBUG) {
		return;
	}

	if (level > TAV_LOG_LEVEL_PANIC) {
		level = TAV_LOG_LEVEL_PANIC;
	}

	char line[LINE_SIZE];
	line[0] = '\0';
	int pos = append_printf(line, 0, "%-5s ", __tav_log_level_str[level]);
	pos = append_printf(line, pos, "[%s] ", module_name);

	const tav_log_publish_hook_t hook = g_publish_hook.load();
	va_list args;
	va_start(args, fmt);
	va_list publish_args;
	va_copy(publish_args, args);
	pos = append(line, pos, fmt, args);
	va_end(args);

	line[pos] = '\n';
	line[pos + 1] = '\0';
	fputs(line, stdout);

	if (hook != nullptr) {
		char text[LINE_SIZE];
		text[0] = '\0';
		int len = append_printf(text, 0, "[%s] ", module_name);
		append(text, len, fmt, publish_args);
		hook(level, text);
	}

	va_end(publish_args);
}

extern "C" void tav_log_raw(int level, const char *fmt, ...)
{
	if (level <= TAV_LOG_LEVEL_DEBUG) {
		return;
	}

	char text[LINE_SIZE];
	va_list args;
	va_start(args, fmt);
	const int full = vsnprintf(text, MAX_TEXT + 1, fmt, args);
	va_end(args);

	if (full < 0) {
		return;
	}

	// A cut text keeps the line end its format asked for.
	const size_t fmt_len = strlen(fmt);

	if (full > MAX_TEXT && fmt_len > 0 && fmt[fmt_len - 1] == '\n') {
		text[MAX_TEXT] = '\n';
		text[MAX_TEXT + 1] = '\0';
	}

	fputs(text, stdout);
}
