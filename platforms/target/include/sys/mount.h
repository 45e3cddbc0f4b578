/*
 * Declares the mount calls and, by macro, turns umount() into umount2() with no flags.
 */
#pragma once

// Mounting file systems.

#ifdef __cplusplus
extern "C" {
#endif

int mount(const char *source, const char *target, const char *filesystemtype, unsigned long mountflags,
	  const void *data);
int umount2(const char *target, unsigned int flags);

#ifdef __cplusplus
}
#endif

#define umount(t) umount2((t), 0)
