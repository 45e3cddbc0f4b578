// The flight-log messages. See messages.h.

#include "messages.h"

#include <uORB/topics/uORBTopics.hpp>

#include <stdio.h>
#include <string.h>

namespace tav
{
namespace logger
{
namespace ulog
{

// Writes only the type byte; the size bytes stay unset until size() is called, so a buffer must
// not be sent before that. Appends start behind the 3-byte head because _length starts at
// kMsgHeadSize.
MessageBuilder::MessageBuilder(uint8_t *buffer, size_t capacity, ULogMessageType type) :
	_buffer(buffer), _capacity(capacity)
{
	// Too small even for the head: nothing is written, and the failed mark also keeps bytes() from
	// computing _capacity - _length, which would wrap here.
	if (capacity < kMsgHeadSize) {
		_failed = true;
		return;
	}

	buffer[2] = static_cast<uint8_t>(type);
}

void MessageBuilder::u16(uint16_t v)
{
	// Shifting fixes the byte order whatever the host's is: 0x1234 is stored as 34 12.
	const uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
	bytes(b, sizeof(b));
}

void MessageBuilder::u32(uint32_t v)
{
	uint8_t b[4];

	for (int i = 0; i < 4; i++) {
		b[i] = (uint8_t)(v >> (8 * i));
	}

	bytes(b, sizeof(b));
}

void MessageBuilder::u64(uint64_t v)
{
	uint8_t b[8];

	for (int i = 0; i < 8; i++) {
		b[i] = (uint8_t)(v >> (8 * i));
	}

	bytes(b, sizeof(b));
}

void MessageBuilder::bytes(const void *data, size_t n)
{
	// Comparing with the room left, rather than adding n to _length, cannot overflow, since
	// _length never passes _capacity. The mark is sticky: after one failed append a shorter one is
	// refused too, so no message comes out with a hole in it.
	if (_failed || n > _capacity - _length) {
		_failed = true;
		return;
	}

	memcpy(_buffer + _length, data, n);
	_length += n;
}

void MessageBuilder::text(const char *s)
{
	bytes(s, strlen(s));
}

size_t MessageBuilder::size()
{
	// The size field excludes the head, so a 43-byte message stores 40. It is 16 bits wide, hence
	// the limit.
	const size_t payload = _length - kMsgHeadSize;

	if (_failed || payload > UINT16_MAX) {
		return 0;
	}

	_buffer[0] = (uint8_t)payload;
	_buffer[1] = (uint8_t)(payload >> 8);
	return _length;
}

namespace
{
// Key "type name" with its length byte in front.
bool key(MessageBuilder &m, const char *type, const char *name)
{
	char k[256];
	const int n = snprintf(k, sizeof(k), "%s %s", type, name);

	// snprintf returns the length it wanted, so a cut key shows up here as well. 255 is the most
	// the length byte can hold. Nothing has been appended yet, and callers must return 0 on false,
	// as size() would still accept the keyless message.
	if (n <= 0 || n > 255) {
		return false;
	}

	m.u8((uint8_t)n);
	m.bytes(k, (size_t)n);
	return true;
}

size_t info_bytes(uint8_t *buffer, size_t capacity, const char *type, const char *name, const void *value, size_t len)
{
	MessageBuilder m(buffer, capacity, ULogMessageType::INFO);
	// The comma expression appends the value before size() fills in the head. For name "sys" and
	// value "hello" the key is "char[5] sys" (11 bytes), so the payload is 1 + 11 + 5 = 17 and the
	// message 20 bytes.
	return key(m, type, name) ? (m.bytes(value, len), m.size()) : 0;
}
} // namespace

size_t file_header(uint8_t *buffer, size_t capacity, uint64_t timestamp)
{
	static constexpr uint8_t magic[8] = {'U', 'L', 'o', 'g', 0x01, 0x12, 0x35, 0x01};

	// The header has no message head, so it is laid out by hand: 8 magic bytes, then the 8
	// timestamp bytes, low byte first.
	if (capacity < kHeaderSize) {
		return 0;
	}

	memcpy(buffer, magic, sizeof(magic));

	for (int i = 0; i < 8; i++) {
		buffer[8 + i] = (uint8_t)(timestamp >> (8 * i));
	}

	return kHeaderSize;
}

size_t flag_bits(uint8_t *buffer, size_t capacity)
{
	MessageBuilder m(buffer, capacity, ULogMessageType::FLAG_BITS);
	// Zero-filled, so of the 40 payload bytes only the first carries a flag.
	uint8_t payload[kFlagBitsSize - kMsgHeadSize] {};
	payload[0] = kCompatFlagDefaultParameters;
	m.bytes(payload, sizeof(payload));
	return m.size();
}

size_t info_text(uint8_t *buffer, size_t capacity, const char *name, const char *value)
{
	char type[24];
	const size_t len = strlen(value);
	snprintf(type, sizeof(type), "char[%u]", (unsigned)len);
	return info_bytes(buffer, capacity, type, name, value, len);
}

size_t info_uint32(uint8_t *buffer, size_t capacity, const char *name, uint32_t value)
{
	const uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
	return info_bytes(buffer, capacity, "uint32_t", name, b, sizeof(b));
}

size_t info_int32(uint8_t *buffer, size_t capacity, const char *name, int32_t value)
{
	// The conversion keeps the two's complement bits, so -1 is stored as FF FF FF FF.
	const uint32_t v = (uint32_t)value;
	const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
	return info_bytes(buffer, capacity, "int32_t", name, b, sizeof(b));
}

size_t info_multiple(uint8_t *buffer, size_t capacity, bool is_continued, const char *type, const char *name,
		     const void *value, size_t value_len)
{
	MessageBuilder m(buffer, capacity, ULogMessageType::INFO_MULTIPLE);
	m.u8(is_continued ? 1 : 0);
	char t[32];
	// value_len counts this part only, not the joined value. Limiting the type to 16 characters
	// keeps the text within t even with a ten-digit length.
	snprintf(t, sizeof(t), "%.16s[%u]", type, (unsigned)value_len);

	if (!key(m, t, name)) {
		return 0;
	}

	m.bytes(value, value_len);
	return m.size();
}

namespace
{
// One entry of a field description: its type (a basic type's name or a
// nested topic's name), array length (0 = none) and name.
struct Field {
	// Type and name may point into the topic's description, where no terminator follows them, so
	// they must be used with their lengths.
	const char *type;
	size_t type_len;
	unsigned count;
	const char *name;
	size_t name_len;
};

// Reads the entry at *p and moves past it; false at the end or on a malformed entry.
bool next_field(const char **p, Field *f)
{
	// Works on a copy; *p moves only after a whole entry has parsed, so after false it points at
	// the terminator for a normal end and at the bad entry otherwise. For "esc_report[8] esc;" the
	// result is type_len 10, count 8, name_len 3.
	const char *s = *p;

	if (*s == '\0') {
		return false;
	}

	const unsigned char code = (unsigned char)*s;

	// Bytes from 0x80 up are codes for basic types; anything lower starts a written-out type name.
	if (code >= 0x80) {
		f->type = orb_get_c_type(code);

		if (f->type == nullptr) {
			return false;
		}

		f->type_len = strlen(f->type);
		s++;

	} else {
		f->type = s;

		while (*s != '\0' && *s != '[' && *s != ' ' && *s != ';') {
			s++;
		}

		f->type_len = (size_t)(s - f->type);

		if (f->type_len == 0) {
			return false;
		}
	}

	f->count = 0;

	if (*s == '[') {
		s++;

		if (*s < '0' || *s > '9') {
			return false;
		}

		while (*s >= '0' && *s <= '9') {
			f->count = f->count * 10 + (unsigned)(*s - '0');

			// Checked per digit, so a long run of digits cannot overflow count.
			if (f->count > 65535) {
				return false;
			}

			s++;
		}

		if (*s != ']') {
			return false;
		}

		s++;
	}

	if (*s != ' ') {
		return false;
	}

	s++;
	f->name = s;

	while (*s != '\0' && *s != ';') {
		s++;
	}

	f->name_len = (size_t)(s - f->name);

	if (*s != ';' || f->name_len == 0) {
		return false;
	}

	*p = s + 1;
	return true;
}
} // namespace

size_t format_text(const orb_metadata *meta, char *out, size_t capacity)
{
	if (meta == nullptr || meta->o_fields == nullptr || capacity == 0) {
		return 0;
	}

	size_t len = 0;
	int n = snprintf(out, capacity, "%s:", meta->o_name);

	if (n < 0 || (size_t)n >= capacity) {
		return 0;
	}

	len = (size_t)n;
	const char *p = meta->o_fields;
	Field f;

	while (next_field(&p, &f)) {
		char count[16] = "";

		if (f.count > 0) {
			snprintf(count, sizeof(count), "[%u]", f.count);
		}

		n = snprintf(out + len, capacity - len, "%.*s%s %.*s;", (int)f.type_len, f.type, count, (int)f.name_len, f.name);

		// Equality fails too, because the terminator needs a byte.
		if (n < 0 || (size_t)n >= capacity - len) {
			return 0;
		}

		len += (size_t)n;
	}

	// Tells a finished description from one that stopped at a malformed entry.
	return *p == '\0' ? len : 0;
}

size_t format(uint8_t *buffer, size_t capacity, const orb_metadata *meta)
{
	if (capacity < kMsgHeadSize + 1) {
		return 0;
	}

	const size_t room = capacity - kMsgHeadSize;
	// The text is built directly in its place behind the head. The extra byte is for the
	// terminator, which is not counted in the message: at most 1500 characters plus one.
	const size_t len = format_text(meta, (char *)buffer + kMsgHeadSize, room < kMaxFormatLength + 1 ? room : kMaxFormatLength + 1);

	if (len == 0) {
		return 0;
	}

	buffer[0] = (uint8_t)len;
	buffer[1] = (uint8_t)(len >> 8);
	buffer[2] = (uint8_t)ULogMessageType::FORMAT;
	return kMsgHeadSize + len;
}

void for_each_nested(const orb_metadata *meta, void (*cb)(const orb_metadata *nested, void *user), void *user)
{
	const char *p = meta->o_fields;
	Field f;

	// next_field moves p on, so entry keeps the start of the field being handled, whose first byte
	// is tested below. Only direct fields are visited, and a topic used by two fields is reported
	// twice.
	for (const char *entry = p; next_field(&p, &f); entry = p) {
		// A nested record's type is a topic name written out; basic types are one code byte.
		if ((unsigned char)*entry < 0x80) {
			const orb_metadata *nested = find_topic(f.type, f.type_len);

			if (nested != nullptr) {
				cb(nested, user);
			}
		}
	}
}

namespace
{
// Takes a started builder so that PARAMETER_DEFAULT can put its default_types byte ahead of the
// key.
size_t parameter_message(MessageBuilder &m, const char *name, bool is_float, const void *value)
{
	if (!key(m, is_float ? "float" : "int32_t", name)) {
		return 0;
	}

	m.bytes(value, 4);
	return m.size();
}
} // namespace

size_t parameter(uint8_t *buffer, size_t capacity, const char *name, bool is_float, const void *value)
{
	MessageBuilder m(buffer, capacity, ULogMessageType::PARAMETER);
	return parameter_message(m, name, is_float, value);
}

size_t parameter_default(uint8_t *buffer, size_t capacity, uint8_t default_types, const char *name, bool is_float,
			 const void *value)
{
	MessageBuilder m(buffer, capacity, ULogMessageType::PARAMETER_DEFAULT);
	m.u8(default_types);
	return parameter_message(m, name, is_float, value);
}

size_t add_logged(uint8_t *buffer, size_t capacity, uint8_t multi_id, uint16_t msg_id, const char *name)
{
	MessageBuilder m(buffer, capacity, ULogMessageType::ADD_LOGGED_MSG);
	m.u8(multi_id);
	m.u16(msg_id);
	// The name goes last without length or terminator; its end follows from the message size.
	m.text(name);
	return m.size();
}

size_t data_head(uint8_t *buffer, size_t capacity, uint16_t msg_id, const orb_metadata *meta)
{
	// Checks room for the record as well, though only the 5 head bytes are written here. A 20-byte
	// record gives a total of 25 and a size field of 22.
	const size_t total = kDataHeadSize + meta->o_size_no_padding;

	if (capacity < total) {
		return 0;
	}

	const size_t payload = total - kMsgHeadSize;
	buffer[0] = (uint8_t)payload;
	buffer[1] = (uint8_t)(payload >> 8);
	buffer[2] = (uint8_t)ULogMessageType::DATA;
	buffer[3] = (uint8_t)msg_id;
	buffer[4] = (uint8_t)(msg_id >> 8);
	return total;
}

size_t logging(uint8_t *buffer, size_t capacity, uint8_t severity, uint64_t timestamp, const char *text)
{
	MessageBuilder m(buffer, capacity, ULogMessageType::LOGGING);
	// The level is stored as a digit character, '0' to '7'; the mask drops higher bits.
	m.u8((uint8_t)('0' + (severity & 7)));
	m.u64(timestamp);
	m.bytes(text, strnlen(text, kMaxLoggingText));
	return m.size();
}

size_t sync(uint8_t *buffer, size_t capacity)
{
	static constexpr uint8_t magic[8] = {0x2F, 0x73, 0x13, 0x20, 0x25, 0x0C, 0xBB, 0x12};
	MessageBuilder m(buffer, capacity, ULogMessageType::SYNC);
	m.bytes(magic, sizeof(magic));
	return m.size();
}

size_t dropout(uint8_t *buffer, size_t capacity, uint64_t duration_ms)
{
	MessageBuilder m(buffer, capacity, ULogMessageType::DROPOUT);
	// Compared before narrowing: 70000 becomes 65535, where a plain cast would give 4464.
	m.u16(duration_ms > UINT16_MAX ? UINT16_MAX : (uint16_t)duration_ms);
	return m.size();
}

const orb_metadata *find_topic(const char *name, size_t name_len)
{
	const orb_metadata *const *topics = orb_get_topics();

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		// The terminator test demands a full match, so "vehicle" does not find "vehicle_status".
		// The name itself needs no terminator, which lets for_each_nested pass a piece of a
		// description.
		if (strncmp(topics[i]->o_name, name, name_len) == 0 && topics[i]->o_name[name_len] == '\0') {
			return topics[i];
		}
	}

	return nullptr;
}

const orb_metadata *find_topic(const char *name)
{
	return find_topic(name, strlen(name));
}

} // namespace ulog
} // namespace logger
} // namespace tav
