// The BSON encoder and decoder of parameter documents.

#include "tinybson.h"

#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>

namespace
{

// The erased-flash marker where a type byte is expected.
constexpr uint8_t ERASED_TYPE = 0xff;

// A growable buffer grows by this many bytes at a time.
constexpr unsigned BUFFER_GROWTH = 128;

// Works on encoder and decoder alike, as both have a dead flag. It returns -1 so that callers can
// fail with a single return statement.
template<typename Coder>
int kill(Coder *coder, const char *reason)
{
	coder->dead = true;
	TAV_ERR("killed: %s", reason);
	return -1;
}

template<typename Coder>
bool check_alive(const Coder *coder)
{
	if (coder->dead) {
		TAV_ERR("coder dead");
		return false;
	}

	return true;
}

// Shifting instead of copying memory makes the output independent of the host's byte order: 12 in
// 4 bytes becomes 0C 00 00 00.
void put_le(uint8_t *dst, uint64_t value, unsigned bytes)
{
	for (unsigned i = 0; i < bytes; i++) {
		dst[i] = static_cast<uint8_t>(value >> (8 * i));
	}
}

uint64_t get_le(const uint8_t *src, unsigned bytes)
{
	uint64_t value = 0;

	for (unsigned i = 0; i < bytes; i++) {
		// The cast comes before the shift because a byte promoted to int could not be shifted by
		// up to 56 bits.
		value |= static_cast<uint64_t>(src[i]) << (8 * i);
	}

	return value;
}

// ---- decoder ----

int read_bytes(bson_decoder_t decoder, void *dst, size_t count)
{
	if (!check_alive(decoder)) {
		return -1;
	}

	// A file takes precedence over memory. A short read only returns -1 here; the callers kill the
	// decoder with a reason that names what was being read.
	if (decoder->fd >= 0) {
		if (tav_read(decoder->fd, dst, count) != static_cast<ssize_t>(count)) {
			return -1;
		}

	} else if (decoder->buf != nullptr) {
		// A read as large as the whole buffer can never be valid, as even an empty document has a
		// terminator after its 4-byte length word.
		if (count >= decoder->bufsize) {
			return kill(decoder, "buffer too small for read");
		}

		if (decoder->bufpos + count > decoder->bufsize) {
			return kill(decoder, "not enough data for read");
		}

		memcpy(dst, decoder->buf + decoder->bufpos, count);
		decoder->bufpos += static_cast<unsigned>(count);

	} else {
		return -1;
	}

	// Counted only after a successful read, and for skipped bytes as well as for decoded ones.
	decoder->total_decoded_size += static_cast<int32_t>(count);
	return 0;
}

int read_le(bson_decoder_t decoder, uint64_t *value, unsigned bytes)
{
	// Room for the widest value, so bytes must not exceed 8.
	uint8_t raw[8];

	if (read_bytes(decoder, raw, bytes) != 0) {
		return -1;
	}

	*value = get_le(raw, bytes);
	return 0;
}

int read_int32(bson_decoder_t decoder, int32_t *value)
{
	uint64_t raw = 0;

	if (read_le(decoder, &raw, 4) != 0) {
		return -1;
	}

	*value = static_cast<int32_t>(static_cast<uint32_t>(raw));
	return 0;
}

int read_int64(bson_decoder_t decoder, int64_t *value)
{
	uint64_t raw = 0;

	if (read_le(decoder, &raw, 8) != 0) {
		return -1;
	}

	*value = static_cast<int64_t>(raw);
	return 0;
}

int read_double(bson_decoder_t decoder, double *value)
{
	uint64_t raw = 0;

	if (read_le(decoder, &raw, 8) != 0) {
		return -1;
	}

	// Copies the bit pattern; a plain assignment would convert the integer to a number.
	memcpy(value, &raw, sizeof(*value));
	return 0;
}

// Leaves fd, buf and bufsize to the two init functions. It has to run before their first read,
// which checks dead and advances bufpos and total_decoded_size.
void reset_decoder(bson_decoder_t decoder, bson_decoder_callback callback)
{
	decoder->callback = callback;
	decoder->bufpos = 0;
	decoder->dead = false;
	decoder->nesting = 1;
	decoder->pending = 0;
	decoder->total_document_size = 0;
	decoder->total_decoded_size = 0;
	decoder->count_node_double = 0;
	decoder->count_node_string = 0;
	decoder->count_node_bindata = 0;
	decoder->count_node_bool = 0;
	decoder->count_node_int32 = 0;
	decoder->count_node_int64 = 0;
	memset(&decoder->node, 0, sizeof(decoder->node));
	// Not the terminator, so that the first call does not close a document.
	decoder->node.type = BSON_UNDEFINED;
}

// ---- encoder ----

int write_bytes(bson_encoder_t encoder, const void *src, size_t count)
{
	if (!check_alive(encoder)) {
		return -1;
	}

	// A file without a staging buffer: straight through.
	if (encoder->buf == nullptr && encoder->fd >= 0) {
		if (tav_write(encoder->fd, src, count) != static_cast<ssize_t>(count)) {
			return -1;
		}

		encoder->total_document_size += static_cast<int32_t>(count);
		return 0;
	}

	// With a 256-byte staging buffer holding 250 bytes, a write of 8 first sends the 250 to the
	// file and then stages the 8 at position 0. A single piece is never split between two flushes.
	if (encoder->bufpos + count > encoder->bufsize) {
		if (encoder->fd >= 0) {
			// Flush the staging buffer to the file and start it again.
			const ssize_t written = tav_write(encoder->fd, encoder->buf, encoder->bufpos);

			if (written != static_cast<ssize_t>(encoder->bufpos)) {
				TAV_ERR("file write error %d, errno:%d (%s)", static_cast<int>(written), errno, strerror(errno));
				return kill(encoder, "file write error");
			}

			encoder->total_document_size += static_cast<int32_t>(encoder->bufpos);
			encoder->bufpos = 0;

			// Even an empty staging buffer cannot hold this piece.
			if (count > encoder->bufsize) {
				return kill(encoder, "fixed-size buffer overflow");
			}

		} else if (encoder->realloc_ok) {
			// From an empty buffer the 4-byte length word gives a size of 128; at position 126
			// another 4 bytes need 130, so it grows to 256.
			unsigned size = encoder->bufsize;

			while (encoder->bufpos + count > size) {
				size += BUFFER_GROWTH;
			}

			// The result goes to a separate pointer because a failed realloc leaves the old block
			// allocated; buf must still point to it so that the caller can free it.
			uint8_t *grown = static_cast<uint8_t *>(realloc(encoder->buf, size));

			if (grown == nullptr) {
				return kill(encoder, "could not grow buffer");
			}

			encoder->buf = grown;
			encoder->bufsize = size;

		} else {
			return kill(encoder, "fixed-size buffer overflow");
		}
	}

	memcpy(encoder->buf + encoder->bufpos, src, count);
	encoder->bufpos += static_cast<unsigned>(count);
	return 0;
}

int write_le(bson_encoder_t encoder, uint64_t value, unsigned bytes)
{
	uint8_t raw[8];
	put_le(raw, value, bytes);
	return write_bytes(encoder, raw, bytes);
}

int write_type_and_name(bson_encoder_t encoder, bson_type_t type, const char *name)
{
	if (!check_alive(encoder)) {
		return -1;
	}

	// Longer names could not be decoded again.
	if (name == nullptr || strlen(name) > BSON_NAME_MAX) {
		return kill(encoder, "node name too long");
	}

	const uint8_t type_byte = type;

	if (write_bytes(encoder, &type_byte, 1) != 0) {
		return -1;
	}

	// The NUL is written too, since it is the only thing that marks the end of the name.
	return write_bytes(encoder, name, strlen(name) + 1);
}

void init_encoder(bson_encoder_t encoder, int fd, void *buf, unsigned bufsize, bool realloc_ok)
{
	encoder->fd = fd;
	encoder->buf = static_cast<uint8_t *>(buf);
	// Without a buffer the size must be 0, whatever was passed, so that the first write to memory
	// takes the growing path.
	encoder->bufsize = (buf != nullptr) ? bufsize : 0;
	encoder->bufpos = 0;
	encoder->realloc_ok = realloc_ok;
	encoder->dead = false;
	encoder->total_document_size = 0;
}

} // namespace

int bson_decoder_init_file(bson_decoder_t decoder, int fd, bson_decoder_callback callback)
{
	reset_decoder(decoder, callback);
	decoder->fd = fd;
	decoder->buf = nullptr;
	decoder->bufsize = 0;

	// The length word is kept for the caller but does not bound the reading: decoding goes on
	// until the terminator or a failed read.
	if (read_int32(decoder, &decoder->total_document_size) != 0) {
		return kill(decoder, "failed reading length");
	}

	return 0;
}

int bson_decoder_init_buf(bson_decoder_t decoder, const void *buf, unsigned bufsize, bson_decoder_callback callback)
{
	if (buf == nullptr || callback == nullptr) {
		return -1;
	}

	reset_decoder(decoder, callback);
	decoder->fd = -1;
	decoder->buf = static_cast<const uint8_t *>(buf);

	// With no size given, the caller must provide at least the 4 bytes of the length word.
	if (bufsize == 0) {
		// The size is the document's own length word.
		const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(get_le(decoder->buf, 4)));
		// A length of 0 or less leaves a size of 0, so the read below fails and kills the decoder.
		decoder->bufsize = (length > 0) ? static_cast<unsigned>(length) : 0;

	} else {
		decoder->bufsize = bufsize;
	}

	int32_t length = 0;

	// Reading the word through the normal path moves bufpos and total_decoded_size past it, to 4.
	if (read_int32(decoder, &length) != 0) {
		return kill(decoder, "failed reading length");
	}

	// The sign is tested first because a negative length would turn into a huge unsigned number.
	// Afterwards bufsize, not the length word, remains the limit for reads.
	if (length > 0 && static_cast<unsigned>(length) > decoder->bufsize) {
		return kill(decoder, "document length larger than buffer");
	}

	decoder->total_document_size = length;
	return 0;
}

// Each call first deals with what the previous one left in node and pending, then reads the type,
// the name and the value, and ends by calling the callback. A callback that returns more than 0
// for the terminator causes one more call, which returns 0.
int bson_decoder_next(bson_decoder_t decoder)
{
	if (!check_alive(decoder)) {
		return -1;
	}

	// After a terminator the document (and, at the outermost level, decoding) ends.
	if (decoder->node.type == BSON_EOO) {
		// Further calls after the end keep returning 0 without reading.
		if (decoder->nesting == 0) {
			decoder->fd = -1;
			return 0;
		}

		// Nesting starts at 1 and decoding never raises it, so the first terminator brings it to
		// 0.
		decoder->nesting--;

		if (decoder->nesting == 0) {
			decoder->fd = -1;
			return 0;
		}
	}

	// What the previous element left unread.
	while (decoder->pending > 0) {
		// Going byte by byte needs no buffer of the value's size and works the same for files and
		// memory.
		uint8_t discard;

		if (read_bytes(decoder, &discard, 1) != 0) {
			return kill(decoder, "read error discarding pending bytes");
		}

		decoder->pending--;
	}

	uint8_t type = 0;

	if (read_bytes(decoder, &type, 1) != 0) {
		return kill(decoder, "read error on type byte");
	}

	decoder->pending = 0;
	bson_node_t node = &decoder->node;
	node->type = static_cast<bson_type_t>(type);

	// Handled before the name loop because a terminator has no name; reading one would run past
	// the document.
	if (type == BSON_EOO) {
		node->name[0] = '\0';
		return decoder->callback(decoder, node);
	}

	// Erased storage is an expected end, so the flag is set without the log line of kill(), and
	// the caller gets a code of its own. Later calls return -1.
	if (type == ERASED_TYPE) {
		decoder->dead = true;
		return -ENODATA;
	}

	// A name of 31 characters puts its NUL at index 31 and fits; with 32 characters no NUL has
	// been found when i reaches 32, and decoding fails.
	for (unsigned i = 0;; i++) {
		if (i == sizeof(node->name)) {
			// The name has no NUL yet, so the precision of 32 keeps the log from reading past the
			// array.
			TAV_ERR("node name overflow, type:0x%02x, name:%.32s", type, node->name);
			node->name[sizeof(node->name) - 1] = '\0';
			return kill(decoder, "node name overflow");
		}

		if (read_bytes(decoder, &node->name[i], 1) != 0) {
			return kill(decoder, "read error on node name");
		}

		if (node->name[i] == '\0') {
			break;
		}
	}

	switch (type) {
	case BSON_DOUBLE:
		if (read_double(decoder, &node->d) != 0) {
			return kill(decoder, "read error on BSON_DOUBLE");
		}

		decoder->count_node_double++;
		break;

	case BSON_STRING:
		// Only the length is read now. For a length of 6, node->i is 6 and the next call discards
		// 6 bytes before it looks for a type.
		if (read_int32(decoder, &decoder->pending) != 0) {
			return kill(decoder, "read error on BSON_STRING length");
		}

		node->i = decoder->pending;
		decoder->count_node_string++;
		break;

	case BSON_BINDATA: {
			if (read_int32(decoder, &decoder->pending) != 0) {
				return kill(decoder, "read error on BSON_BINDATA size");
			}

			uint8_t subtype = 0;

			// The subtype byte is not part of the stored size, so it is read here and not added to
			// pending.
			if (read_bytes(decoder, &subtype, 1) != 0) {
				return kill(decoder, "read error on BSON_BINDATA subtype");
			}

			node->i = decoder->pending;
			node->subtype = static_cast<bson_binary_subtype_t>(subtype);
			decoder->count_node_bindata++;
			break;
		}

	case BSON_BOOL: {
			uint8_t value = 0;

			if (read_bytes(decoder, &value, 1) != 0) {
				return kill(decoder, "read error on BSON_BOOL");
			}

			node->b = (value != 0);
			decoder->count_node_bool++;
			break;
		}

	case BSON_INT32:
		if (read_int32(decoder, &node->i) != 0) {
			return kill(decoder, "read error on BSON_INT");
		}

		decoder->count_node_int32++;
		break;

	case BSON_INT64:
		if (read_int64(decoder, &node->l) != 0) {
			return kill(decoder, "read error on BSON_INT");
		}

		decoder->count_node_int64++;
		break;

	default:
		// The size of an unknown value is unknown too, so the start of the next element could not
		// be found.
		return kill(decoder, "unsupported node type");
	}

	return decoder->callback(decoder, node);
}

int bson_encoder_init_buf_file(bson_encoder_t encoder, int fd, void *buf, unsigned bufsize)
{
	init_encoder(encoder, fd, buf, bufsize, false);
	return write_le(encoder, 0, 4);  // the length word, written at the end
}

int bson_encoder_init_buf(bson_encoder_t encoder, void *buf, unsigned bufsize)
{
	init_encoder(encoder, -1, buf, bufsize, buf == nullptr);
	// The zero reserves the first 4 bytes, which bson_encoder_fini overwrites with the real
	// length.
	return write_le(encoder, 0, 4);
}

int bson_encoder_append_int32(bson_encoder_t encoder, const char *name, int32_t value)
{
	if (write_type_and_name(encoder, BSON_INT32, name) != 0) {
		return -1;
	}

	return write_le(encoder, static_cast<uint32_t>(value), 4);
}

int bson_encoder_append_double(bson_encoder_t encoder, const char *name, double value)
{
	if (write_type_and_name(encoder, BSON_DOUBLE, name) != 0) {
		return -1;
	}

	uint64_t bits = 0;
	// The bits are moved into an integer so that write_le can set the byte order.
	memcpy(&bits, &value, sizeof(bits));
	return write_le(encoder, bits, 8);
}

int bson_encoder_fini(bson_encoder_t encoder)
{
	if (!check_alive(encoder)) {
		return -1;
	}

	const uint8_t terminator = BSON_EOO;

	// Goes through the normal write path, so it may itself trigger a flush or a growth step.
	if (write_bytes(encoder, &terminator, 1) != 0) {
		return kill(encoder, "write error on document terminator");
	}

	if (encoder->fd >= 0) {
		// With no staging buffer everything has already been written and counted.
		if (encoder->buf != nullptr && encoder->bufpos > 0) {
			if (tav_write(encoder->fd, encoder->buf, encoder->bufpos) != static_cast<ssize_t>(encoder->bufpos)) {
				return kill(encoder, "write error");
			}

			encoder->total_document_size += static_cast<int32_t>(encoder->bufpos);
			encoder->bufpos = 0;
		}

		uint8_t length[4];
		// The total includes the placeholder and the terminator. One int32 element named "a" gives
		// 4 + (1 + 2 + 4) + 1 = 12.
		put_le(length, static_cast<uint32_t>(encoder->total_document_size), 4);

		// The document must start at the beginning of the file. These 4 bytes replace the
		// placeholder and so are not added to the total.
		if (tav_lseek(encoder->fd, 0, SEEK_SET) != 0 || tav_write(encoder->fd, length, 4) != 4) {
			return kill(encoder, "write error on document length");
		}

		// Comes last so that the sync covers the length word as well.
		tav_fsync(encoder->fd);

	} else if (encoder->buf != nullptr) {
		// A document in memory carries its own size like one in a file.
		encoder->total_document_size = static_cast<int32_t>(encoder->bufpos);
		// Overwrites the placeholder in place; bufpos does not move and stays the document's size.
		put_le(encoder->buf, encoder->bufpos, 4);
	}

	return 0;
}

int bson_encoder_buf_size(bson_encoder_t encoder)
{
	if (encoder->fd >= 0 || encoder->dead) {
		return -1;
	}

	// Before bson_encoder_fini this is the size so far, without the terminator.
	return static_cast<int>(encoder->bufpos);
}

void *bson_encoder_buf_data(bson_encoder_t encoder)
{
	// A dead encoder still returns its buffer, so the caller can free it after a failure. A
	// growing buffer may move, so a pointer taken before an append must not be used after it.
	return (encoder->fd >= 0) ? nullptr : encoder->buf;
}
