// A command of the test build that reads and writes store slots from the
// shell, for the system tests of the store on the emulated board:
//	dataman_probe write <item> <index> <hex bytes>   prints the result
//	dataman_probe read <item> <index>                prints the result and the record in hex

#include "../dm_layout.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{
constexpr size_t MAX_RECORD = 56;

int usage()
{
	printf("usage: dataman_probe write <item> <index> <hex> | read <item> <index>\n");
	return 1;
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9') { return c - '0'; }

	if (c >= 'a' && c <= 'f') { return c - 'a' + 10; }

	if (c >= 'A' && c <= 'F') { return c - 'A' + 10; }

	return -1;
}

// The bytes of a hex text, or -1 when it is not one or too long.
int parse_hex(const char *text, uint8_t *out, size_t max)
{
	const size_t n = strlen(text);

	if (n % 2 != 0 || n / 2 > max) {
		return -1;
	}

	for (size_t i = 0; i < n / 2; i++) {
		const int hi = hex_value(text[2 * i]);
		const int lo = hex_value(text[2 * i + 1]);

		if (hi < 0 || lo < 0) {
			return -1;
		}

		out[i] = (uint8_t)(hi * 16 + lo);
	}

	return (int)(n / 2);
}
} // namespace

extern "C" int dataman_probe_main(int argc, char *argv[])
{
	if (argc < 4) {
		return usage();
	}

	const dm_item_t item = (dm_item_t)strtoul(argv[2], nullptr, 10);
	const unsigned index = (unsigned)strtoul(argv[3], nullptr, 10);
	uint8_t record[MAX_RECORD] {};

	if (strcmp(argv[1], "write") == 0 && argc == 5) {
		const int n = parse_hex(argv[4], record, sizeof(record));

		if (n < 0) {
			return usage();
		}

		const ssize_t r = dm_write(item, index, record, (size_t)n);
		printf("write %d\n", (int)r);
		return r == n ? 0 : 1;
	}

	if (strcmp(argv[1], "read") == 0 && argc == 4) {
		const ssize_t r = dm_read(item, index, record, dm_payload_capacity(item));
		printf("read %d ", (int)r);

		for (ssize_t i = 0; i < r; i++) {
			printf("%02x", record[i]);
		}

		printf("\n");
		return r >= 0 ? 0 : 1;
	}

	return usage();
}
