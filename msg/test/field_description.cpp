/*
 * Turns a topic's packed field description into a list of typed entries with byte offsets, and
 * writes such a list back as readable text. parse_fields walks the string one ';' at a time,
 * resolves a type first as a one-byte basic code and otherwise as a topic name through find_topic,
 * and adds up sizes to place the next entry. format_text builds on parse_fields and leaves the
 * offsets out. Both rely on the generated uorb_topics_list for nested records.
 */
#include "field_description.h"

#include <cstring>

const orb_metadata *find_topic(const std::string &name)
{
	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		if (name == uorb_topics_list[i]->o_name) {
			return uorb_topics_list[i];
		}
	}

	return nullptr;
}

size_t basic_type_size(const std::string &t)
{
	if (t == "int8_t" || t == "uint8_t" || t == "bool" || t == "char") { return 1; }

	if (t == "int16_t" || t == "uint16_t") { return 2; }

	if (t == "int32_t" || t == "uint32_t" || t == "float") { return 4; }

	if (t == "int64_t" || t == "uint64_t" || t == "double") { return 8; }

	return 0;
}

bool parse_fields(const char *fields, std::vector<FieldEntry> &entries, std::string &error)
{
	entries.clear();
	size_t offset = 0;
	const char *p = fields;

	while (*p) {
		const char *end = strchr(p, ';');

		if (!end) {
			error = std::string("entry without ';': ") + p;
			return false;
		}

		const std::string entry(p, end);
		p = end + 1;

		const size_t blank = entry.find(' ');

		if (blank == std::string::npos || blank == 0 || blank + 1 == entry.size()) {
			error = "entry without type and name: " + entry;
			return false;
		}

		FieldEntry f;
		std::string type = entry.substr(0, blank);
		f.name = entry.substr(blank + 1);
		const size_t bracket = type.find('[');

		if (bracket != std::string::npos) {
			// At least one character must stand between the brackets: in "x[]" bracket is 1 and
			// the size 3, so 1 + 2 >= 3 rejects it.
			if (type.back() != ']' || bracket + 2 >= type.size()) {
				error = "bad array count: " + entry;
				return false;
			}

			const std::string digits = type.substr(bracket + 1, type.size() - bracket - 2);

			if (digits.find_first_not_of("0123456789") != std::string::npos) {
				error = "bad array count: " + entry;
				return false;
			}

			f.array = true;
			f.count = static_cast<unsigned>(std::stoul(digits));
			type.resize(bracket);
		}

		const char *basic = type.size() == 1 ? orb_get_c_type(static_cast<unsigned char>(type[0])) : nullptr;

		if (basic) {
			f.basic = true;
			f.type = basic;
			f.element_size = basic_type_size(f.type);

		} else {
			f.type = type;
			f.nested = find_topic(type);

			if (!f.nested) {
				error = "unknown type: " + entry;
				return false;
			}

			f.element_size = f.nested->o_size;
		}

		// Offsets are a running sum with no alignment added, so padding has to appear as an entry
		// of its own. A uint64_t followed by a float gives 0, then 8, and the next entry starts at
		// 12.
		f.offset = offset;
		offset += f.size();
		entries.push_back(f);
	}

	return true;
}

std::string format_text(const orb_metadata &meta)
{
	std::vector<FieldEntry> entries;
	std::string error;
	std::string out = std::string(meta.o_name) + ":";

	if (!parse_fields(meta.o_fields, entries, error)) {
		return out;
	}

	for (const FieldEntry &f : entries) {
		out += f.type;

		if (f.array) {
			out += "[" + std::to_string(f.count) + "]";
		}

		out += " " + f.name + ";";
	}

	return out;
}
