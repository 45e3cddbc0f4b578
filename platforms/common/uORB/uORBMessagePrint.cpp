// The record printer of the status commands: walks a topic's field
// description and prints one line per field.

#include "uORB.h"

#include <inttypes.h>
#include <stddef.h>
#include <string.h>

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <tav_platform_common/log.h>
#include <uORB/topics/uORBTopics.hpp>

namespace
{

// Longest field name and nested type name, terminator included.
constexpr unsigned MAX_NAME = 80;

constexpr float RAD_TO_DEG = 57.29577951f;

// Indexed by bus type minus 1, so the order must follow the bus type numbers 1 to 6 that
// print_device_id accepts.
const char *const bus_type_names[] = {"I2C", "SPI", "UAVCAN", "SIMULATION", "SERIAL", "MAVLINK"};

// Copies the bytes because a field inside a raw record buffer need not be aligned for T, and
// reading it through a cast pointer would be undefined.
template<typename T>
T load(const uint8_t *p)
{
	T value;
	memcpy(&value, p, sizeof(value));
	return value;
}

// The basic types of a field description, with their element sizes.
enum class Basic { Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float, Double, Bool, Char, Unknown };

struct BasicType {
	const char *name;
	Basic type;
	unsigned size;
};

// The names must equal the strings orb_get_c_type returns. The sizes decide how far print_record
// advances, so a wrong one would shift every later field.
const BasicType basic_types[] = {
	{"int8_t", Basic::Int8, 1}, {"int16_t", Basic::Int16, 2}, {"int32_t", Basic::Int32, 4},
	{"int64_t", Basic::Int64, 8}, {"uint8_t", Basic::UInt8, 1}, {"uint16_t", Basic::UInt16, 2},
	{"uint32_t", Basic::UInt32, 4}, {"uint64_t", Basic::UInt64, 8}, {"float", Basic::Float, 4},
	{"double", Basic::Double, 8}, {"bool", Basic::Bool, 1}, {"char", Basic::Char, 1},
};

const BasicType *find_basic(const char *name)
{
	for (const BasicType &t : basic_types) {
		if (strcmp(t.name, name) == 0) {
			return &t;
		}
	}

	return nullptr;
}

bool is_integer(Basic type)
{
	return type == Basic::Int8 || type == Basic::Int16 || type == Basic::Int32 || type == Basic::Int64
	       || type == Basic::UInt8 || type == Basic::UInt16 || type == Basic::UInt32 || type == Basic::UInt64;
}

// The bits of an integer value as an unsigned number of its own width.
uint64_t raw_bits(Basic type, const uint8_t *p)
{
	// Loading through the unsigned type prevents sign extension: an int8_t of -1 gives 0xFF, hence
	// eight binary digits instead of 64. The default case serves the two 64-bit types, as the
	// caller admits integers only.
	switch (type) {
	case Basic::Int8: case Basic::UInt8: return load<uint8_t>(p);

	case Basic::Int16: case Basic::UInt16: return load<uint16_t>(p);

	case Basic::Int32: case Basic::UInt32: return load<uint32_t>(p);

	default: return load<uint64_t>(p);
	}
}

void print_value(Basic type, const uint8_t *p)
{
	switch (type) {
	case Basic::Int8: TAV_INFO_RAW("%i", static_cast<int>(load<int8_t>(p))); break;

	case Basic::Int16: TAV_INFO_RAW("%i", static_cast<int>(load<int16_t>(p))); break;

	case Basic::Int32: TAV_INFO_RAW("%" PRIi32, load<int32_t>(p)); break;

	case Basic::Int64: TAV_INFO_RAW("%" PRIi64, load<int64_t>(p)); break;

	case Basic::UInt8: TAV_INFO_RAW("%u", static_cast<unsigned>(load<uint8_t>(p))); break;

	case Basic::UInt16: TAV_INFO_RAW("%u", static_cast<unsigned>(load<uint16_t>(p))); break;

	case Basic::UInt32: TAV_INFO_RAW("%" PRIu32, load<uint32_t>(p)); break;

	case Basic::UInt64: TAV_INFO_RAW("%" PRIu64, load<uint64_t>(p)); break;

	case Basic::Float: TAV_INFO_RAW("%.5f", static_cast<double>(load<float>(p))); break;

	case Basic::Double: TAV_INFO_RAW("%.6f", load<double>(p)); break;

	case Basic::Bool: TAV_INFO_RAW("%s", load<bool>(p) ? "True" : "False"); break;

	// A single char prints as its number; print_record prints longer char arrays as text without
	// coming here.
	case Basic::Char: TAV_INFO_RAW("%i", static_cast<int>(load<char>(p))); break;

	case Basic::Unknown: break;
	}
}

// " (0b" and the bits from the highest set one down to bit 0, with an
// apostrophe after every bit whose index is a non-zero multiple of 4.
void print_binary(uint64_t value)
{
	// The longest output is 64 digits, 15 apostrophes (after bits 60, 56 and so on down to 4) and
	// the terminator: 80 bytes.
	char text[64 + 16 + 8];
	size_t n = 0;
	int top = 63;

	// Stops at bit 0, so zero would still give one digit. For 0x13 top ends at 4 and the text is
	// 1'0011.
	while (top > 0 && ((value >> top) & 1u) == 0) {
		top--;
	}

	for (int bit = top; bit >= 0; bit--) {
		text[n++] = ((value >> bit) & 1u) ? '1' : '0';

		if (bit != 0 && bit % 4 == 0) {
			text[n++] = '\'';
		}
	}

	text[n] = '\0';
	TAV_INFO_RAW(" (0b%s)", text);
}

// From the low end: 3 bits of bus type, 5 of bus number, 8 of address, 8 of device type; the top
// byte is not shown. For example, 0x00123409 prints as Type: 0x12, I2C:1 (0x34).
void print_device_id(uint32_t device_id)
{
	const unsigned bus_type = device_id & 0x07u;
	const unsigned bus = (device_id >> 3) & 0x1Fu;
	const unsigned address = (device_id >> 8) & 0xFFu;
	const unsigned devtype = (device_id >> 16) & 0xFFu;
	const char *bus_name = (bus_type >= 1 && bus_type <= 6) ? bus_type_names[bus_type - 1] : "UNKNOWN";
	TAV_INFO_RAW(" (Type: 0x%02X, %s:%d (0x%02X))", devtype, bus_name, static_cast<int>(bus), address);
}

void print_euler(const uint8_t *p)
{
	float q[4];
	memcpy(q, p, sizeof(q));
	const matrix::Eulerf euler{matrix::Quatf{q[0], q[1], q[2], q[3]}};
	TAV_INFO_RAW(" (Roll: %.1f deg, Pitch: %.1f deg, Yaw: %.1f deg)",
		     static_cast<double>(euler.phi() * RAD_TO_DEG), static_cast<double>(euler.theta() * RAD_TO_DEG),
		     static_cast<double>(euler.psi() * RAD_TO_DEG));
}

const struct orb_metadata *find_topic(const char *name)
{
	const struct orb_metadata *const *topics = orb_get_topics();

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		if (strcmp(topics[i]->o_name, name) == 0) {
			return topics[i];
		}
	}

	return nullptr;
}

// Prints the record's fields; false after an error (printing stops).
bool print_record(const struct orb_metadata *meta, const uint8_t *data, hrt_abstime now)
{
	// The description is a run of entries, each a type, an optional count in brackets, a blank, a
	// name and a semicolon: "foo[2] bar;" gives type foo, count 2, name bar. It holds no
	// positions, so offset must advance by the full size of every field, printed or not.
	const char *entry = meta->o_fields;
	size_t offset = 0;
	uint64_t timestamp = 0;

	while (*entry != '\0') {
		const char *end = strchr(entry, ';');
		// The search ends at this entry's semicolon, so a missing blank is reported instead of
		// being found in the next entry.
		const char *blank = (end != nullptr) ? static_cast<const char *>(memchr(entry, ' ', end - entry)) : nullptr;

		if (end == nullptr || blank == nullptr) {
			TAV_ERR("Format error in %s", meta->o_name);
			return false;
		}

		// Type, optional [count], blank, name.
		const char *type_end = blank;
		unsigned count = 1;
		const char *bracket = static_cast<const char *>(memchr(entry, '[', blank - entry));

		if (bracket != nullptr) {
			type_end = bracket;
			count = 0;

			// Builds the decimal count digit by digit: [12] gives 1, then 1 * 10 + 2 = 12. Only
			// digits are expected before the closing bracket.
			for (const char *c = bracket + 1; c < blank && *c != ']'; c++) {
				count = count * 10 + static_cast<unsigned>(*c - '0');
			}
		}

		const size_t name_len = static_cast<size_t>(end - (blank + 1));

		// At most 79 characters fit, as the terminator takes the last byte.
		if (name_len >= MAX_NAME) {
			TAV_ERR("field name too long %.*s (max: %u)", static_cast<int>(name_len), blank + 1, MAX_NAME);
			return false;
		}

		char name[MAX_NAME];
		memcpy(name, blank + 1, name_len);
		name[name_len] = '\0';

		const char *const type_start = entry;
		const size_t type_len = static_cast<size_t>(type_end - type_start);
		// Only a one-character type can be basic. Anything orb_get_c_type does not resolve is
		// looked up as a topic name further down.
		const char *c_type = (type_len == 1) ? orb_get_c_type(static_cast<unsigned char>(type_start[0])) : nullptr;
		// Moves on before the continue statements below, which would otherwise repeat the same
		// field forever.
		entry = end + 1;

		if (c_type != nullptr) {
			const BasicType *basic = find_basic(c_type);
			const unsigned size = (basic != nullptr) ? basic->size : 0;
			const uint8_t *value = data + offset;

			if (basic == nullptr) {
				TAV_ERR("unknown type: %s", c_type);
				return false;
			}

			// Done before padding and text fields leave the loop early, so they still count
			// towards the position of the next field.
			offset += static_cast<size_t>(size) * count;

			if (strncmp(name, "_padding", 8) == 0) {
				continue;
			}

			if (basic->type == Basic::Char && count > 1) {
				// The precision bounds the output to the array, so text that fills it without a
				// terminator does not run into the next field.
				TAV_INFO_RAW("    %s: \"%.*s\"\n", name, static_cast<int>(count), reinterpret_cast<const char *>(value));
				continue;
			}

			TAV_INFO_RAW("    %s: ", name);

			if (count > 1) {
				TAV_INFO_RAW("[");
			}

			for (unsigned i = 0; i < count; i++) {
				if (i > 0) {
					TAV_INFO_RAW(", ");
				}

				print_value(basic->type, value + i * size);
			}

			if (count > 1) {
				TAV_INFO_RAW("]");

				// The count test also guarantees the four floats that print_euler copies.
				if (basic->type == Basic::Float && count == 4
				    && (strcmp(name, "q") == 0 || strncmp(name, "q_", 2) == 0)) {
					print_euler(value);
				}

			} else if (basic->type == Basic::UInt64 && strcmp(name, "timestamp") == 0) {
				// Kept for a later timestamp_sample field, which gets its note only if timestamp
				// comes first in the same record. A nested record starts with its own zero.
				timestamp = load<uint64_t>(value);

				if (timestamp != 0) {
					// The signed cast keeps a timestamp ahead of now readable: now 1000 and
					// timestamp 3000 give -0.002000 seconds, not a huge number.
					const double ago = static_cast<double>(static_cast<int64_t>(now - timestamp)) * 1e-6;
					TAV_INFO_RAW(" (%.6f seconds ago)", ago);
				}

			} else if (basic->type == Basic::UInt64 && strcmp(name, "timestamp_sample") == 0) {
				const uint64_t sample = load<uint64_t>(value);

				if (sample != 0 && timestamp != 0) {
					TAV_INFO_RAW(" (%i us before timestamp)", static_cast<int>(timestamp - sample));
				}

			} else if (is_integer(basic->type) && strstr(name, "flags") != nullptr) {
				// Reached only by fields that are not arrays, as the chain hangs on the count
				// test. This branch precedes the device_id one, so a name containing both words
				// prints as bits.
				const uint64_t bits = raw_bits(basic->type, value);

				if (bits != 0) {
					print_binary(bits);
				}

			} else if (basic->type == Basic::UInt32 && strstr(name, "device_id") != nullptr) {
				print_device_id(load<uint32_t>(value));
			}

			TAV_INFO_RAW("\n");
			continue;
		}

		// A nested record, named by its topic.
		if (type_len >= MAX_NAME) {
			TAV_ERR("topic name too long in %s (max: %u)", meta->o_name, MAX_NAME);
			return false;
		}

		char type_name[MAX_NAME];
		// find_topic compares whole terminated strings, while the type in the description runs
		// straight into a bracket or blank.
		memcpy(type_name, type_start, type_len);
		type_name[type_len] = '\0';
		const struct orb_metadata *nested = find_topic(type_name);

		if (nested == nullptr) {
			TAV_ERR("Topic %s did not match any known topics", type_name);
			return false;
		}

		for (unsigned i = 0; i < count; i++) {
			TAV_INFO_RAW("  %s", name);

			if (count > 1) {
				TAV_INFO_RAW("[%i]", static_cast<int>(i));
			}

			TAV_INFO_RAW(" (%s):\n", type_name);

			// A failure ends every enclosing level too, since the position of the following fields
			// would no longer be known.
			if (!print_record(nested, data + offset, now)) {
				return false;
			}

			offset += nested->o_size;
		}
	}

	return true;
}

} // namespace

void orb_print_message_internal(const struct orb_metadata *meta, const void *data, bool print_topic_name)
{
	if (meta == nullptr || data == nullptr) {
		return;
	}

	if (print_topic_name) {
		TAV_INFO_RAW(" %s\n", meta->o_name);
	}

	// The clock is read once and handed down, so the ages in nested records refer to the same
	// instant. The result can be dropped because print_record has already logged its error.
	print_record(meta, static_cast<const uint8_t *>(data), hrt_absolute_time());
}

void orb_print_message_sized(const struct orb_metadata *meta, const void *record, size_t record_size)
{
	if (meta == nullptr || record == nullptr) {
		return;
	}

	// print_record reads as many bytes as the description calls for and knows no buffer length, so
	// the size has to be compared before it runs.
	if (record_size != meta->o_size) {
		TAV_INFO_RAW("unexpected message size for %s: %zu != %i\n", meta->o_name, record_size,
			     static_cast<int>(meta->o_size));
		return;
	}

	orb_print_message_internal(meta, record, true);
}
