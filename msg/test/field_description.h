#pragma once

// Test helper: splits an o_fields description into its entries and computes
// each entry's offset, the way a consumer (printer, log format) walks it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <uORB/topics/uORBTopics.hpp>

struct FieldEntry {
	std::string type;	// basic type name, or the nested topic's name
	bool basic{false};
	bool array{false};
	unsigned count{1};
	std::string name;
	size_t element_size{0};
	size_t offset{0};
	const orb_metadata *nested{nullptr};

	size_t size() const { return element_size * count; }
	bool padding() const { return name.rfind("_padding", 0) == 0; }
};

// The metadata of a topic by name, or null.
const orb_metadata *find_topic(const std::string &name);

// Size of a basic type by its name ("uint16_t" -> 2), 0 if unknown.
size_t basic_type_size(const std::string &c_type);

// Parses a description; false (with a reason) on any malformed entry.
bool parse_fields(const char *fields, std::vector<FieldEntry> &entries, std::string &error);

// The description as the flight log's format text writes it:
// "<type>[N] <name>;" per entry with basic types by name.
std::string format_text(const orb_metadata &meta);
