#pragma once

// Shared pieces of the fuzz targets (tav_add_fuzz_target): the seed inputs a
// target generates from the same encoders its parser's unit tests use,
// written when the build runs it as `TARGET --seeds-to=DIR`, and the check
// that stops a run on a broken invariant (libFuzzer then keeps the input).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tav_fuzz
{

using Bytes = std::vector<uint8_t>;

// Call from LLVMFuzzerInitialize: with --seeds-to=DIR among the arguments,
// writes each input that `make_seeds()` returns as DIR/seed-NNN and exits.
template<typename MakeSeeds>
void write_seeds_if_asked(int argc, char **argv, MakeSeeds make_seeds)
{
	static const char prefix[] = "--seeds-to=";

	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], prefix, sizeof(prefix) - 1) != 0) {
			continue;
		}

		const std::string dir = argv[i] + sizeof(prefix) - 1;
		const std::vector<Bytes> seeds = make_seeds();

		for (size_t n = 0; n < seeds.size(); n++) {
			char name[32];
			snprintf(name, sizeof(name), "/seed-%03zu", n);
			FILE *f = fopen((dir + name).c_str(), "wb");

			if (f == nullptr || fwrite(seeds[n].data(), 1, seeds[n].size(), f) != seeds[n].size()) {
				fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
				exit(1);
			}

			fclose(f);
		}

		exit(0);
	}
}

// Aborts with the broken invariant's description.
inline void check(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "fuzz invariant broken: %s\n", what);
		abort();
	}
}

// Reads the input front to back; past its end every read gives zeros.
class Reader
{
public:
	Reader(const uint8_t *data, size_t size) : _data(data), _size(size) {}

	bool empty() const { return _pos >= _size; }
	size_t left() const { return _pos < _size ? _size - _pos : 0; }

	uint8_t u8() { return _pos < _size ? _data[_pos++] : 0; }
	uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }

	// Up to `n` bytes from here.
	const uint8_t *take(size_t &n)
	{
		const uint8_t *p = _data + _pos;
		n = n < left() ? n : left();
		_pos += n;
		return p;
	}

private:
	const uint8_t *_data;
	size_t _size;
	size_t _pos{0};
};

} // namespace tav_fuzz
