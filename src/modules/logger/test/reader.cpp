/*
 * Runs the ulog_reader.js script on a log file and turns the JSON it prints into a ReadLog, so
 * tests judge a log by a reader outside the logger. read_log_bytes() stores its bytes in a
 * temporary file and goes through read_log(). The lookups and data_size_fault() then work on the
 * filled struct alone.
 */
#include "reader.h"

#include <peer_process.h>
#include <tav_test/temp_dir.h>

#include <atomic>
#include <fstream>

namespace logger_test
{

const ReadTopic *ReadLog::topic(const std::string &name, int multi) const
{
	for (const ReadTopic &t : topics) {
		if (t.name == name && t.multi == multi) {
			return &t;
		}
	}

	return nullptr;
}

std::string ReadLog::info_text(const std::string &key) const
{
	const auto it = info.find(key);
	// The marker tells an absent key from one whose text is empty.
	return it == info.end() ? std::string("<missing>") : it->second.string;
}

ReadLog read_log(const std::string &path)
{
	ReadLog log;
	const PeerResult r = run_peer(peer_script("ulog_reader.js"), {path});
	std::string all;

	for (const std::string &l : r.lines) {
		all += l;
	}

	romfs::JsonValue v;
	std::string error;

	// The raw output goes into the error text so that a failing test shows what the script
	// printed. opened stays false on this return and the next.
	if (!romfs::parse_json(all, v, error)) {
		log.error = "unreadable reader output: " + error + ": " + all;
		return log;
	}

	if (const romfs::JsonValue *e = v.get("error")) {
		log.error = e->string;
		return log;
	}

	log.opened = r.exit_code == 0;

	// From here on the script has to supply each key that is read, even if its list is empty,
	// because the results of get() are dereferenced directly.
	for (const auto &f : v.get("formats")->object) {
		log.formats[f.first] = (int)f.second.number;
	}

	log.info = v.get("info")->object;

	for (const auto &p : v.get("parameters")->object) {
		log.parameters[p.first] = p.second.get("value")->number;
		log.default_types[p.first] = (int)p.second.get("defaultTypes")->number;
	}

	for (const romfs::JsonValue &s : v.get("subscriptions")->array) {
		ReadTopic t;
		t.name = s.get("name")->string;
		t.multi = (int)s.get("multi")->number;
		t.count = (int)s.get("count")->number;

		for (const romfs::JsonValue &size : s.get("sizes")->array) {
			t.sizes.push_back((int)size.number);
		}

		log.topics.push_back(t);
	}

	for (const romfs::JsonValue &l : v.get("logs")->array) {
		log.logs.push_back(l.get("text")->string);
	}

	for (const romfs::JsonValue &d : v.get("dropouts")->array) {
		log.dropouts.push_back((int)d.number);
	}

	log.unknown = (int)v.get("unknown")->number;
	return log;
}

ReadLog read_log_bytes(const std::string &bytes)
{
	static tav_test::TempDir dir{"logger_reader"};
	static std::atomic<int> count{0};
	// The counter gives each call its own file in one shared folder: log0.ulg, log1.ulg and so on.
	const std::string path = dir.path() + "/log" + std::to_string(count++) + ".ulg";
	// The unnamed stream is destroyed at the end of this statement, which flushes and closes the
	// file before the reader opens it.
	std::ofstream(path, std::ios::binary) << bytes;
	return read_log(path);
}

std::string data_size_fault(const ReadLog &log)
{
	for (const ReadTopic &t : log.topics) {
		const auto f = log.formats.find(t.name);

		// Checked before the sizes, so a topic without a usable format is reported even if no data
		// was seen for it.
		if (f == log.formats.end() || f->second <= 0) {
			return t.name + ": no usable format";
		}

		for (int size : t.sizes) {
			if (size != f->second) {
				return t.name + ": data of " + std::to_string(size) + " bytes, format of " + std::to_string(f->second);
			}
		}
	}

	return "";
}

} // namespace logger_test
