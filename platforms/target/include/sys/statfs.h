#pragma once

// File-system statistics (statfs), as the OS gives them.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct statfs {
	uint32_t f_type;      // type of the file system
	size_t f_namelen;     // longest file name
	size_t f_bsize;       // block size
	off_t f_blocks;       // blocks of the volume
	off_t f_bfree;        // free blocks
	off_t f_bavail;       // free blocks for the user
	off_t f_files;        // file nodes
	off_t f_ffree;        // free file nodes
};

int statfs(const char *path, struct statfs *buf);

#ifdef __cplusplus
}
#endif
