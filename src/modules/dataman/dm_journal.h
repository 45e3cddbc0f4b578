#pragma once

// The undo journal of the file back end. Before a slot is overwritten, the
// bytes it is about to lose are kept in a small file beside the store and
// flushed; once the new slot is on the medium the journal is emptied. A
// power cut part-way through the slot's write leaves a whole journal record,
// from which the next start puts the old bytes back: every slot then holds
// either its old or its new record, never a mix of the two.
//
// The record carries the store's compatibility key and a CRC over all of
// it, so a record cut short, emptied or from another layout is ignored.

#include "dm_layout.h"

#include <stddef.h>
#include <stdint.h>

class SlotJournal
{
public:
	// Opens (creating) the journal of the store file `store_path` ("<store>.journal"): 0 or -1.
	int open(const char *store_path);
	void close();

	// At start: when the journal holds a whole record, its bytes go back into
	// the store (`store_fd`, read-write) and the journal is emptied. 0 (also
	// when there was nothing to restore) or -1.
	int recover(int store_fd, size_t store_size);

	// Keeps the `length` bytes at `offset` of the store before they are
	// overwritten; bytes beyond the end of the file are kept as zeros (an
	// empty slot). 0, or -1 when they could not be kept (the store must then
	// stay unchanged).
	int save(int store_fd, int32_t offset, size_t length);

	// The kept bytes are no longer needed: 0 or -1.
	int discard();

	// Puts the kept bytes back into the store now (after a failed write) and
	// empties the journal: 0 or -1 (the record stays for the next start).
	int restore(int store_fd);

	// Kept bytes that are neither discarded nor put back yet.
	bool pending() const { return _pending; }

private:
	struct Record {
		uint32_t magic;
		uint32_t offset;
		uint64_t key;
		uint16_t length;
		uint16_t reserved;
		uint8_t bytes[DM_MAX_SLOT_SIZE];
		uint32_t crc;               // CRC-32 of every byte before it
	};

	static uint32_t checksum(const Record &r);
	int write_record(const void *data, size_t length);

	static constexpr uint32_t MAGIC = 0x4c4a4d44;  // "DMJL"
	static constexpr const char *SUFFIX = ".journal";

	int _fd{-1};
	bool _pending{false};
	Record _record{};
};
