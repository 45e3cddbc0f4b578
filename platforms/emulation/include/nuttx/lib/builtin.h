#pragma once

// Starting builtin applications from firmware code.

#include <emulation/builtin.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the builtin `appname` as a task with its table priority and stack;
// the task's arguments are `appname` followed by argv[1..] (argv[0] is the
// caller's). With `redirfile`, its standard output goes to that file, opened
// with `oflags`. Returns the pid, or -1 with errno (ENOENT: no such builtin).
int exec_builtin(const char *appname, char *const *argv, const char *redirfile, int oflags);

#ifdef __cplusplus
}
#endif
