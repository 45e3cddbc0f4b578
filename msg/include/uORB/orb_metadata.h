#pragma once

// Metadata of a topic: one constant object per topic, referred to by pointer.
// The objects and the topic table are generated from the message definitions
// (msg/*.msg); the record structs are in <uORB/topics/<record>.h>.

#include <stddef.h>
#include <stdint.h>

typedef uint8_t orb_id_size_t;

struct orb_metadata {
	const char *o_name;		// topic name, lower case with underscores
	const uint16_t o_size;		// record size in bytes, padding included
	const uint16_t o_size_no_padding;	// end of the last real field (padding only trails)
	const char *o_fields;		// field description, see below
	const orb_id_size_t o_id;	// the topic's ORB_ID value
};

// o_fields: the record's fields in their in-memory order, each entry a type,
// an optional element count in square brackets, a blank, the name and ';'.
// A basic type is one byte >= 0x80 that orb_get_c_type() names; any other type
// is the name of the topic whose record is nested. Trailing padding appears as
// a uint8 array whose name begins with "_padding".
#define ORB_TYPE_CODE_INT8	0x81
#define ORB_TYPE_CODE_INT16	0x82
#define ORB_TYPE_CODE_INT32	0x83
#define ORB_TYPE_CODE_INT64	0x84
#define ORB_TYPE_CODE_UINT8	0x85
#define ORB_TYPE_CODE_UINT16	0x86
#define ORB_TYPE_CODE_UINT32	0x87
#define ORB_TYPE_CODE_UINT64	0x88
#define ORB_TYPE_CODE_FLOAT	0x89
#define ORB_TYPE_CODE_DOUBLE	0x8A
#define ORB_TYPE_CODE_BOOL	0x8B
#define ORB_TYPE_CODE_CHAR	0x8C

// ORB_ID(name): pointer to the metadata of topic `name` (the object __orb_<name>).
// The enumeration ORB_ID (<uORB/topics/uORBTopics.hpp>) is a different name
// space: the macro expands only where ORB_ID is followed by a parenthesis.
#define ORB_ID(_name) (&__orb_##_name)

#ifdef __cplusplus
#define ORB_DECLARE(_name) extern "C" const struct orb_metadata __orb_##_name
#else
#define ORB_DECLARE(_name) extern const struct orb_metadata __orb_##_name
#endif

// Used by the generated definitions only.
#define ORB_DEFINE(_name, _struct, _size_no_padding, _fields, _orb_id) \
	const struct orb_metadata __orb_##_name = { \
		#_name, sizeof(_struct), _size_no_padding, _fields, _orb_id \
	}

#ifdef __cplusplus
// The message bus's record printer (uORB library) for a record of
// `record_size` bytes: prints a size-mismatch line when that is not the
// topic's size, else the topic name and every field. The generated
// print_message() of each record calls it.
void orb_print_message_sized(const struct orb_metadata *meta, const void *record, size_t record_size);
#endif
