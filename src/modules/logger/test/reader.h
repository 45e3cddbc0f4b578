#pragma once

// A flight log as the independent reader (ulog_reader.js) sees it.

#include <json_lite.h>

#include <map>
#include <string>
#include <vector>

namespace logger_test
{

struct ReadTopic {
	std::string name;
	int multi{0};
	int count{0};
	std::vector<int> sizes;   // distinct data sizes seen
};

struct ReadLog {
	bool opened{false};
	std::string error;
	std::map<std::string, int> formats;        // name -> record size without trailing padding
	std::map<std::string, romfs::JsonValue> info;
	std::map<std::string, double> parameters;
	std::map<std::string, int> default_types;
	std::vector<ReadTopic> topics;
	std::vector<std::string> logs;
	std::vector<int> dropouts;
	int unknown{0};

	const ReadTopic *topic(const std::string &name, int multi = 0) const;
	std::string info_text(const std::string &key) const;
};

ReadLog read_log(const std::string &path);

// The same for a log's bytes, put in a file of the test's temporary folder.
ReadLog read_log_bytes(const std::string &bytes);

// Every data message of every topic has its format's size; the first fault found, or "".
std::string data_size_fault(const ReadLog &log);

} // namespace logger_test
