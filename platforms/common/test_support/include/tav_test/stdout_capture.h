#pragma once

// Captures what the process writes to standard output while alive (or until
// text() is called): the descriptor is pointed at a temporary file.

#include <cstdio>
#include <string>
#include <unistd.h>

namespace tav_test
{

class StdoutCapture
{
public:
	StdoutCapture()
	{
		fflush(stdout);
		_file = tmpfile();
		_saved = dup(fileno(stdout));
		dup2(fileno(_file), fileno(stdout));
	}

	~StdoutCapture()
	{
		restore();

		if (_file != nullptr) {
			fclose(_file);
		}
	}

	StdoutCapture(const StdoutCapture &) = delete;
	StdoutCapture &operator=(const StdoutCapture &) = delete;

	// Ends the capture and returns everything written meanwhile.
	std::string text()
	{
		restore();
		std::string out;
		rewind(_file);
		char buf[256];
		size_t n;

		while ((n = fread(buf, 1, sizeof(buf), _file)) > 0) {
			out.append(buf, n);
		}

		return out;
	}

private:
	void restore()
	{
		if (_saved >= 0) {
			fflush(stdout);
			dup2(_saved, fileno(stdout));
			close(_saved);
			_saved = -1;
		}
	}

	FILE *_file{nullptr};
	int _saved{-1};
};

} // namespace tav_test
