/*
 * Packs a record into a slot image and unpacks it again by the length in its first byte, and
 * provides the semaphore wait that both back ends share.
 */
#include "dm_backend.h"

#include <errno.h>
#include <string.h>

size_t dm_build_slot(uint8_t *slot, const void *buf, size_t count)
{
	// One byte is enough, as the largest payload is 56 bytes.
	slot[0] = (uint8_t)count;
	slot[1] = 0;
	slot[2] = 0;
	slot[3] = 0;

	if (count > 0) {
		memcpy(slot + DM_SLOT_HEADER_SIZE, buf, count);
	}

	return count + DM_SLOT_HEADER_SIZE;
}

ssize_t dm_take_record(const uint8_t *slot, void *buf, size_t count)
{
	const size_t stored = slot[0];

	if (stored == 0) {
		return 0;
	}

	if (stored > count) {
		return -1;
	}

	memcpy(buf, slot + DM_SLOT_HEADER_SIZE, stored);
	return (ssize_t)stored;
}

int dm_wait(sem_t *sem)
{
	int r;

	while ((r = sem_wait(sem)) != 0 && errno == EINTR) {}

	return r;
}
