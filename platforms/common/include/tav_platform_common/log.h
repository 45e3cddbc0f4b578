#pragma once

// Console logging of the firmware's modules.
//
// Module lines look like "WARN  [sensors] no gyro found\n": the level name in
// five columns, the module name in brackets, then the message; a line is at
// most 126 characters plus the new line, and is written with one write to
// the calling task's standard output. Usable from tasks and work queues, not
// from interrupts.
//
// Short-hands, with the module's name taken from the MODULE_NAME compile
// definition (a string literal; "unknown" when it is not defined):
//	TAV_DEBUG(fmt, ...)     compiled and checked, never printed
//	TAV_INFO(fmt, ...)      info line
//	TAV_WARN(fmt, ...)      warning line
//	TAV_ERR(fmt, ...)       error line
//	TAV_INFO_RAW(fmt, ...)  raw text at info level: no prefix, no new line added

#ifdef __cplusplus
extern "C" {
#endif

#define TAV_LOG_LEVEL_DEBUG 0
#define TAV_LOG_LEVEL_INFO  1
#define TAV_LOG_LEVEL_WARN  2
#define TAV_LOG_LEVEL_ERROR 3
#define TAV_LOG_LEVEL_PANIC 4

// Level names, indexed by level.
extern const char *const __tav_log_level_str[5];

// Prints a module line; level 0 (and below) prints nothing, levels above
// PANIC print as PANIC. Once a publication hook is installed, the line's text
// "[module] message" is also handed to it.
void tav_log_modulename(int level, const char *module_name, const char *fmt, ...)
__attribute__((format(printf, 3, 4)));

// Prints the formatted text as it is (at most 126 characters); level 0 (and
// below) prints nothing. When the text was cut and fmt ends with a new line,
// a new line follows the kept characters. Never published.
void tav_log_raw(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Receives every printed module line as (level, "[module] message"), the text
// cut at 126 characters. Null until the log publication is initialised; the
// hook is called in the logging task's context.
typedef void (*tav_log_publish_hook_t)(int level, const char *text);

// Installs (or with null removes) the publication hook.
void tav_log_set_publish_hook(tav_log_publish_hook_t hook);

#ifdef __cplusplus
}
#endif

#ifdef MODULE_NAME
#define TAV_LOG_MODULE MODULE_NAME
#else
#define TAV_LOG_MODULE "unknown"
#endif

#define TAV_DEBUG(...) \
	do { \
		if (0) { \
			tav_log_modulename(TAV_LOG_LEVEL_DEBUG, TAV_LOG_MODULE, __VA_ARGS__); \
		} \
	} while (0)
#define TAV_INFO(...) tav_log_modulename(TAV_LOG_LEVEL_INFO, TAV_LOG_MODULE, __VA_ARGS__)
#define TAV_WARN(...) tav_log_modulename(TAV_LOG_LEVEL_WARN, TAV_LOG_MODULE, __VA_ARGS__)
#define TAV_ERR(...) tav_log_modulename(TAV_LOG_LEVEL_ERROR, TAV_LOG_MODULE, __VA_ARGS__)
#define TAV_INFO_RAW(...) tav_log_raw(TAV_LOG_LEVEL_INFO, __VA_ARGS__)
