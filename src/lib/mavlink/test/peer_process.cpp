/*
 * Runs a Node script through the shell and collects its standard output and exit status.
 * run_peer() quotes each word, reads the pipe to its end and only then closes it, which waits for
 * the script.
 */
#include "peer_process.h"

#include <cstdio>
#include <sys/wait.h>

namespace
{

// Quotes a word for the shell; the words are build paths and fixed arguments.
std::string quoted(const std::string &word)
{
	std::string out = "'";

	for (char c : word) {
		if (c == '\'') {
			// Closes the quoted part, adds an escaped quote and opens a new part: a'b becomes
			// 'a'\''b'.
			out += "'\\''";

		} else {
			out += c;
		}
	}

	return out + "'";
}

} // namespace

std::string peer_script(const std::string &name)
{
	return std::string(MAVLINK_TEST_SOURCE_DIR) + "/" + name;
}

std::string work_file(const std::string &name)
{
	return std::string(MAVLINK_TEST_WORK_DIR) + "/" + name;
}

PeerResult run_peer(const std::string &script, const std::vector<std::string> &args)
{
	std::string command = quoted(TAV_NODE_EXECUTABLE) + " " + quoted(script) + " " + quoted(TAV_PEERS_NODE_MODULES);

	for (const std::string &arg : args) {
		command += " " + quoted(arg);
	}

	PeerResult result;
	FILE *pipe = popen(command.c_str(), "r");

	if (pipe == nullptr) {
		return result;
	}

	std::string line;
	int c;

	while ((c = fgetc(pipe)) != EOF) {
		if (c == '\n') {
			result.lines.push_back(line);
			line.clear();

		} else {
			line += static_cast<char>(c);
		}
	}

	// Keeps a last line that has no newline.
	if (!line.empty()) {
		result.lines.push_back(line);
	}

	const int status = pclose(pipe);
	// Death by a signal also gives -1.
	result.exit_code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
	return result;
}
