// The BSON decoder under arbitrary documents, from memory and from a file.
// Every element handed out has a terminated name within the limit; and the
// numbers of a document decoded to its end come back the same after the
// encoder wrote them anew (encoder and decoder agree on every value).

#include <tinybson/tinybson.h>

#include <tav_test/fuzz.h>

#include <cmath>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{

using tav_fuzz::Bytes;
using tav_fuzz::check;

struct Element {
	std::string name;
	uint8_t type;
	int32_t i;
	double d;

	bool operator==(const Element &o) const
	{
		return name == o.name && type == o.type && i == o.i
		       && (type != BSON_DOUBLE || memcmp(&d, &o.d, sizeof(d)) == 0);
	}
};

std::vector<Element> g_elements;

int collect(bson_decoder_t decoder, bson_node_t node)
{
	(void)decoder;
	check(memchr(node->name, '\0', sizeof(node->name)) != nullptr, "bson: element name without its terminator");

	if (node->type == BSON_EOO) {
		return 0;
	}

	if (node->type == BSON_INT32 || node->type == BSON_DOUBLE) {
		g_elements.push_back({node->name, node->type, node->type == BSON_INT32 ? node->i : 0,
				      node->type == BSON_DOUBLE ? node->d : 0.0});
	}

	return 1;
}

// Decodes to the end: the result, g_elements the numbers seen.
int decode(bson_decoder_s &decoder)
{
	g_elements.clear();
	int r;

	do {
		r = bson_decoder_next(&decoder);
	} while (r > 0);

	return r;
}

Bytes encode(const std::vector<Element> &elements)
{
	bson_encoder_s encoder{};
	check(bson_encoder_init_buf(&encoder, nullptr, 0) == 0, "bson: encoder start");

	for (const Element &e : elements) {
		const int r = e.type == BSON_INT32 ? bson_encoder_append_int32(&encoder, e.name.c_str(), e.i)
			      : bson_encoder_append_double(&encoder, e.name.c_str(), e.d);
		check(r == 0, "bson: a decoded element cannot be encoded again");
	}

	check(bson_encoder_fini(&encoder) == 0, "bson: encoder end");
	uint8_t *p = static_cast<uint8_t *>(bson_encoder_buf_data(&encoder));
	Bytes out(p, p + bson_encoder_buf_size(&encoder));
	free(p);
	return out;
}

// Hand-built documents of the types the decoder reads, skips or refuses.
Bytes document(const Bytes &elements)
{
	const uint32_t size = static_cast<uint32_t>(elements.size() + 5);
	Bytes doc = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0, 0};
	doc.insert(doc.end(), elements.begin(), elements.end());
	doc.push_back(0);
	return doc;
}

std::vector<Bytes> make_seeds()
{
	const Bytes mixed = {
		BSON_BOOL, 'B', 0, 1,
		BSON_INT64, 'L', 0, 1, 2, 3, 4, 5, 6, 7, 8,
		BSON_STRING, 'S', 0, 3, 0, 0, 0, 'a', 'b', 0,
		BSON_BINDATA, 'X', 0, 2, 0, 0, 0, BSON_BIN_USER, 0xAA, 0xBB,
		BSON_INT32, 'I', 0, 0x2A, 0, 0, 0,
	};
	const Bytes nested = {BSON_OBJECT, 'O', 0, 5, 0, 0, 0, 0};
	const Bytes erased = {BSON_INT32, 'I', 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF};
	return {
		encode({{"SYS_AUTOSTART", BSON_INT32, 4001, 0.0}, {"MC_ROLLRATE_P", BSON_DOUBLE, 0, 0.15},
			{"A_NAME_OF_THE_LONGEST_LENGTH_31", BSON_INT32, -1, 0.0}}),
		encode({}),
		document(mixed),
		document(nested),
		document(erased),
	};
}

int g_file = -1;   // holds the input for the file decoder

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	tav_fuzz::write_seeds_if_asked(*argc, *argv, make_seeds);
	g_file = memfd_create("bson_fuzz", 0);
	check(g_file >= 0, "memfd_create");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// From memory, sized by the input (a size of 0 would ask the decoder to
	// trust the length word).
	bson_decoder_s decoder{};

	if (size > 0 && bson_decoder_init_buf(&decoder, data, static_cast<unsigned>(size), collect) == 0 && decode(decoder) == 0 && decoder.total_decoded_size == decoder.total_document_size) {
		const std::vector<Element> first = g_elements;
		const Bytes again = encode(first);
		bson_decoder_s second{};
		check(bson_decoder_init_buf(&second, again.data(), static_cast<unsigned>(again.size()), collect) == 0
		      && decode(second) == 0, "bson: a document of the encoder does not decode");
		check(g_elements == first, "bson: values changed through the encoder");
	}

	// From a file, as the parameter import reads it.
	check(ftruncate(g_file, 0) == 0 && pwrite(g_file, data, size, 0) == static_cast<ssize_t>(size)
	      && lseek(g_file, 0, SEEK_SET) == 0, "writing the input file");
	bson_decoder_s file{};

	if (bson_decoder_init_file(&file, g_file, collect) == 0) {
		decode(file);
	}

	return 0;
}
