#pragma once

// Appends a fault text to a flight log: marks the log as appended, notes the
// old end of the log in a free appended-offset slot and writes the text as
// information records of the multi-part kind with the key
// "char[<chunk length>] hardfault_plain".

#include <stddef.h>
#include <stdint.h>

namespace hardfault
{

class UlogAppender
{
public:
	// Longest text part of one record.
	static constexpr size_t kMaxChunk = 65436;

	// Messages go out under `caller`; the text is read from `text_fd`.
	UlogAppender(const char *caller, int text_fd) : _caller(caller), _text_fd(text_fd) {}

	// Appends to the log at `path`. 0, or a negative errno: a log that is
	// missing, too short, not a log or without a free slot is left as it was
	// (apart from the appended flag when only the slot is missing).
	int append(const char *path);

private:
	int mark(int log_fd, uint64_t old_size);
	int write_records(int log_fd);
	int copy(int log_fd, size_t bytes);

	const char *_caller;
	int _text_fd;
};

} // namespace hardfault
