#pragma once

// The flight-log byte format: the file header and every message the logger
// writes, each assembled into a caller's buffer. Integers are little-endian,
// messages packed without alignment; every message starts with a 3-byte head
// (size of what follows, uint16, then the type letter).

#include <uORB/orb_metadata.h>

#include <stddef.h>
#include <stdint.h>

namespace tav
{
namespace logger
{

enum class ULogMessageType : uint8_t {
	FORMAT = 'F',
	DATA = 'D',
	INFO = 'I',
	INFO_MULTIPLE = 'M',
	PARAMETER = 'P',
	PARAMETER_DEFAULT = 'Q',
	ADD_LOGGED_MSG = 'A',
	REMOVE_LOGGED_MSG = 'R',
	SYNC = 'S',
	DROPOUT = 'O',
	LOGGING = 'L',
	LOGGING_TAGGED = 'C',
	FLAG_BITS = 'B',
};

enum class ulog_parameter_default_type_t : uint8_t {
	system = 1,
	current_setup = 2,
};

namespace ulog
{
constexpr size_t kHeaderSize = 16;          // the file header
constexpr size_t kMsgHeadSize = 3;          // msg_size and msg_type
constexpr size_t kDataHeadSize = 5;         // DATA: head and msg_id
constexpr size_t kFlagBitsSize = 43;
constexpr size_t kSyncSize = 11;
constexpr size_t kDropoutSize = 5;
constexpr size_t kMaxFormatLength = 1500;
constexpr size_t kMaxLoggingText = 128;
constexpr uint8_t kCompatFlagDefaultParameters = 0x01;

// Builds one message in a fixed buffer; every append past the end marks it
// failed, and size() then answers 0.
class MessageBuilder
{
public:
	MessageBuilder(uint8_t *buffer, size_t capacity, ULogMessageType type);

	void u8(uint8_t v) { bytes(&v, 1); }
	void u16(uint16_t v);
	void u32(uint32_t v);
	void u64(uint64_t v);
	void bytes(const void *data, size_t n);
	void text(const char *s);

	// The finished message's length (head included), or 0 when it did not
	// fit or is larger than a message may be.
	size_t size();

private:
	uint8_t *_buffer;
	size_t _capacity;
	size_t _length{kMsgHeadSize};
	bool _failed{false};
};

// The 16-byte file header: magic, version 1, the time in us.
size_t file_header(uint8_t *buffer, size_t capacity, uint64_t timestamp);

// FLAG_BITS as the logger writes it: the log holds parameter defaults.
size_t flag_bits(uint8_t *buffer, size_t capacity);

// INFO with a text value ("char[N] name"), a uint32_t or an int32_t value.
size_t info_text(uint8_t *buffer, size_t capacity, const char *name, const char *value);
size_t info_uint32(uint8_t *buffer, size_t capacity, const char *name, uint32_t value);
size_t info_int32(uint8_t *buffer, size_t capacity, const char *name, int32_t value);

// One part of an INFO_MULTIPLE value: `type` is "char" or "uint8_t".
size_t info_multiple(uint8_t *buffer, size_t capacity, bool is_continued, const char *type, const char *name,
		     const void *value, size_t value_len);

// The format text of a topic ("name:type field;..."), terminated; its length,
// or 0 when the description is malformed or does not fit.
size_t format_text(const orb_metadata *meta, char *out, size_t capacity);

// FORMAT of a topic.
size_t format(uint8_t *buffer, size_t capacity, const orb_metadata *meta);

// Calls cb for the topic of every nested record of `meta`, in field order
// (the topics named in the description; unknown names are skipped).
void for_each_nested(const orb_metadata *meta, void (*cb)(const orb_metadata *nested, void *user), void *user);

// PARAMETER and PARAMETER_DEFAULT: `is_float` picks the key type; the value
// is the parameter's 4 bytes.
size_t parameter(uint8_t *buffer, size_t capacity, const char *name, bool is_float, const void *value);
size_t parameter_default(uint8_t *buffer, size_t capacity, uint8_t default_types, const char *name, bool is_float,
			 const void *value);

size_t add_logged(uint8_t *buffer, size_t capacity, uint8_t multi_id, uint16_t msg_id, const char *name);

// The head of a DATA message for a topic's record; the record's first
// o_size_no_padding bytes follow it at kDataHeadSize. The whole message's
// length, or 0 when the buffer is too small.
size_t data_head(uint8_t *buffer, size_t capacity, uint16_t msg_id, const orb_metadata *meta);

// LOGGING: severity 0 (emergency) .. 7 (debug); the text is cut at 128 characters.
size_t logging(uint8_t *buffer, size_t capacity, uint8_t severity, uint64_t timestamp, const char *text);

size_t sync(uint8_t *buffer, size_t capacity);

// DROPOUT of `duration_ms`, saturated at 65535 ms.
size_t dropout(uint8_t *buffer, size_t capacity, uint64_t duration_ms);

// Looks a topic up by name in the topic table; null if unknown.
const orb_metadata *find_topic(const char *name);
const orb_metadata *find_topic(const char *name, size_t name_len);
} // namespace ulog

} // namespace logger
} // namespace tav
