// Option parsing of module commands.

#include <tav_platform_common/getopt.h>

#include <algorithm>

namespace
{

// The letter if `options` has it ('?' otherwise); *takesarg tells whether a
// value follows it.
char isvalidopt(char p, const char *options, bool *takesarg)
{
	*takesarg = false;

	if (p == '\0' || p == ':') {
		return '?';
	}

	int idx = 0;

	while (options[idx] != '\0' && options[idx] != p) {
		idx++;
	}

	if (options[idx] == '\0') {
		return '?';
	}

	*takesarg = (options[idx + 1] == ':');
	return options[idx];
}

// Moves the options and their values to the front, keeping both groups in
// order; false on an unknown option or a missing value.
bool reorder(int argc, char *argv[], const char *options)
{
	int end = 1;

	while (end < argc && argv[end] != nullptr) {
		end++;
	}

	int insert = 1;

	for (int i = 1; i < end; i++) {
		if (argv[i][0] != '-') {
			continue;
		}

		bool takesarg;

		if (isvalidopt(argv[i][1], options, &takesarg) == '?') {
			return false;
		}

		const int n = takesarg ? 2 : 1;

		if (i + n > end) {
			return false;
		}

		std::rotate(argv + insert, argv + i, argv + i + n);
		insert += n;
		i += n - 1;
	}

	return true;
}

} // namespace

extern "C" int tav_getopt(int argc, char *argv[], const char *options, int *myoptind, const char **myoptarg)
{
	if (*myoptind == 1 && options != nullptr && !reorder(argc, argv, options)) {
		*myoptind += 1;
		return '?';
	}

	const char *p = (*myoptind < argc) ? argv[*myoptind] : nullptr;

	if (*myoptarg == nullptr) {
		*myoptarg = p;
	}

	if (p == nullptr || options == nullptr || p[0] != '-') {
		return -1;
	}

	bool takesarg;
	const char c = isvalidopt(p[1], options, &takesarg);

	if (c == '?') {
		*myoptind += 1;
		return '?';
	}

	*myoptind += 1;

	if (takesarg) {
		*myoptarg = (*myoptind < argc) ? argv[*myoptind] : nullptr;

		if (*myoptarg == nullptr) {
			return -1;
		}

		*myoptind += 1;
	}

	return c;
}
