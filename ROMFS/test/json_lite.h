#pragma once

// A small JSON reader for the tests: enough for the generated parameter
// metadata (objects, arrays, strings with simple escapes, numbers, true,
// false, null).

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace romfs
{

struct JsonValue {
	enum class Kind { Null, Bool, Number, String, Array, Object } kind{Kind::Null};
	bool boolean{false};
	double number{0.0};
	std::string string;
	std::vector<JsonValue> array;
	std::map<std::string, JsonValue> object;

	const JsonValue *get(const std::string &key) const
	{
		const auto it = object.find(key);
		return it == object.end() ? nullptr : &it->second;
	}
};

// Parses `text`; false with `error` set on malformed input.
bool parse_json(const std::string &text, JsonValue &out, std::string &error);

} // namespace romfs
