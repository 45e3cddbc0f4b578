#pragma once

/**
 * @file tinybson.h
 *
 * A minimal BSON codec for parameter sets: one flat document of named
 * numbers, written to a file (through a staging buffer) or to memory, and
 * read back from a file or from memory element by element.
 *
 * Document: int32 length (all bytes, including itself and the terminator),
 * the elements, a 0x00 terminator; integers little-endian. Element: type
 * byte, NUL-terminated name (at most BSON_NAME_MAX characters), value.
 * The encoder writes int32 and double elements. The decoder also reads
 * bool and int64 values, skips strings and binary data, and refuses nested
 * documents, arrays and other types. A type byte 0xFF (erased flash) ends
 * decoding with -ENODATA.
 *
 * A failure kills the coder: it is logged ("killed: <reason>") and every
 * later call fails until the coder is initialised again.
 */

#include <stddef.h>
#include <stdint.h>

/** Longest element name, in characters without the NUL, that both directions accept. */
#define BSON_NAME_MAX 31

enum bson_type_t : uint8_t {
	BSON_EOO = 0,
	BSON_DOUBLE = 1,
	BSON_STRING = 2,
	BSON_OBJECT = 3,
	BSON_ARRAY = 4,
	BSON_BINDATA = 5,
	BSON_UNDEFINED = 6,
	BSON_BOOL = 8,
	BSON_DATE = 9,
	BSON_nullptr = 10,
	BSON_INT32 = 16,
	BSON_TIMESTAMP = 17,
	BSON_INT64 = 18,
};

enum bson_binary_subtype_t : uint8_t {
	BSON_BIN_BINARY = 0,
	BSON_BIN_USER = 128,
};

/** One decoded element, as handed to the callback. */
struct bson_node_s {
	char name[BSON_NAME_MAX + 1];
	bson_type_t type;
	bson_binary_subtype_t subtype;
	union {
		double d;
		int32_t i;
		int64_t l;
		bool b;
	};
};
typedef struct bson_node_s *bson_node_t;

struct bson_decoder_s;
typedef struct bson_decoder_s *bson_decoder_t;

/**
 * Called for every element and once for the terminator (type BSON_EOO, empty
 * name): > 0 continues, 0 stops, < 0 is an error. bson_decoder_next returns it.
 */
typedef int (*bson_decoder_callback)(bson_decoder_t decoder, bson_node_t node);

struct bson_decoder_s {
	int fd;                          // file to read, -1 for none
	const uint8_t *buf;              // or the memory to read
	unsigned bufsize;
	unsigned bufpos;
	bool dead;
	bson_decoder_callback callback;
	unsigned nesting;                // open documents
	struct bson_node_s node;         // the current element
	int32_t pending;                 // bytes of the current value still to skip
	int32_t total_document_size;     // the length word of the document
	int32_t total_decoded_size;      // bytes consumed, the length word included
	uint16_t count_node_double;
	uint16_t count_node_string;
	uint16_t count_node_bindata;
	uint16_t count_node_bool;
	uint16_t count_node_int32;
	uint16_t count_node_int64;
};

/**
 * Starts decoding the document at the current position of a file. The
 * decoder should be zeroed. 0, or -1 when the length cannot be read.
 */
int bson_decoder_init_file(bson_decoder_t decoder, int fd, bson_decoder_callback callback);

/**
 * Starts decoding a document in memory. A size of 0 takes the size from the
 * document's length word. A positive length word larger than the size is an
 * error; a length word of 0 or less lets the size alone bound decoding.
 * 0, or -1 for a null buffer or callback, or a bad length.
 */
int bson_decoder_init_buf(bson_decoder_t decoder, const void *buf, unsigned bufsize, bson_decoder_callback callback);

/**
 * Decodes one element and returns the callback's result; 0 after the end of
 * the document, -1 on an error, -ENODATA for erased storage. Callers loop
 * while the result is greater than 0.
 */
int bson_decoder_next(bson_decoder_t decoder);

struct bson_encoder_s {
	int fd;                       // file to write, -1 for memory
	uint8_t *buf;                 // staging buffer, or the document in memory
	unsigned bufsize;
	unsigned bufpos;
	bool realloc_ok;              // buf is the encoder's own and may grow
	bool dead;
	int32_t total_document_size;  // bytes already written to the file
};
typedef struct bson_encoder_s *bson_encoder_t;

/**
 * Starts a document in a file, staged through the caller's buffer of fixed
 * size (a null buffer writes every piece directly). 0 or -1.
 */
int bson_encoder_init_buf_file(bson_encoder_t encoder, int fd, void *buf, unsigned bufsize);

/**
 * Starts a document in memory: in the caller's buffer of fixed size, or with
 * a null buffer in a buffer of the encoder's own that grows as needed (the
 * caller frees it, see bson_encoder_buf_data). 0 or -1.
 */
int bson_encoder_init_buf(bson_encoder_t encoder, void *buf, unsigned bufsize);

/** Appends an int32 element; a name longer than BSON_NAME_MAX kills the encoder. 0 or -1. */
int bson_encoder_append_int32(bson_encoder_t encoder, const char *name, int32_t value);

/** Appends a double element. 0 or -1. */
int bson_encoder_append_double(bson_encoder_t encoder, const char *name, double value);

/**
 * Ends the document: the terminator, then for a file the staged bytes, the
 * length word at offset 0 and a sync; for memory the length word. 0 or -1.
 */
int bson_encoder_fini(bson_encoder_t encoder);

/** Bytes of the document in memory, or -1 for a file encoder or a dead one. */
int bson_encoder_buf_size(bson_encoder_t encoder);

/** The memory holding the document (null for a file encoder). */
void *bson_encoder_buf_data(bson_encoder_t encoder);
