// A command-line front end of the codec for the interoperability test:
//	bson_tool encode <file> <element>...         a file document (256-byte staging)
//	bson_tool encode-memory <file> <element>...  a memory document, saved to the file
//	bson_tool decode <file>                      decodes with the file decoder
//	bson_tool decode-memory <file>               decodes the file's bytes from memory
// Elements: i:NAME=INT32, f:NAME=FLOAT (stored as its double), d:NAME=DOUBLE.
// Decoding prints one line per element and a summary line.

#include <tinybson/tinybson.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Callback given to the decoder. The node's value fields share one union, so the type decides
// which of them may be read. It returns 0 at the terminator and 1 otherwise, and that 0 is what
// ends the loop in decode() on a complete document. For strings and binary data only the length in
// i is printed; their bytes are still unread here.
int print_node(bson_decoder_t, bson_node_t node)
{
	switch (node->type) {
	case BSON_EOO: printf("EOO\n"); return 0;
	case BSON_INT32: printf("INT32 %s %" PRId32 "\n", node->name, node->i); break;
	case BSON_INT64: printf("INT64 %s %" PRId64 "\n", node->name, node->l); break;
	case BSON_DOUBLE: printf("DOUBLE %s %.17g\n", node->name, node->d); break;
	case BSON_BOOL: printf("BOOL %s %d\n", node->name, node->b ? 1 : 0); break;
	case BSON_STRING: printf("STRING %s %" PRId32 "\n", node->name, node->i); break;
	case BSON_BINDATA: printf("BINDATA %s %" PRId32 " %u\n", node->name, node->i, node->subtype); break;
	default: printf("OTHER %s\n", node->name); break;
	}

	return 1;
}

int append(bson_encoder_t encoder, const char *element)
{
	const char *eq = strchr(element, '=');

	if (strlen(element) < 3 || element[1] != ':' || eq == nullptr) {
		fprintf(stderr, "bad element %s\n", element);
		return -1;
	}

	// The first '=' splits the element: "i:RATE=5" gives the name "RATE" and the value text "5".
	const std::string name(element + 2, eq);
	const char *value = eq + 1;

	switch (element[0]) {
	// Base 0 lets the text choose its radix, so "0x10" stores 16 and "010" stores 8.
	case 'i': return bson_encoder_append_int32(encoder, name.c_str(), static_cast<int32_t>(strtol(value, nullptr, 0)));
	// Parsing as float first keeps single-precision rounding: 0.1 is stored as the double that
	// prints as 0.10000000149011612, while "d" keeps the nearest double.
	case 'f': return bson_encoder_append_double(encoder, name.c_str(), static_cast<double>(strtof(value, nullptr)));
	case 'd': return bson_encoder_append_double(encoder, name.c_str(), strtod(value, nullptr));
	default: return -1;
	}
}

// Returns 0 on success, 1 when encoding or saving fails and 2 when the file cannot be opened.
int encode(const char *path, bool memory, int count, char **elements)
{
	const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);

	if (fd < 0) {
		perror(path);
		return 2;
	}

	uint8_t staging[256];
	bson_encoder_s encoder{};
	// The null buffer makes the encoder allocate its own, which has to be freed below. The staging
	// array must outlive every call on the file encoder, which keeps a pointer to it.
	int ret = memory ? bson_encoder_init_buf(&encoder, nullptr, 0)
		  : bson_encoder_init_buf_file(&encoder, fd, staging, sizeof(staging));

	for (int k = 0; k < count && ret == 0; k++) {
		ret = append(&encoder, elements[k]);
	}

	if (ret == 0) {
		ret = bson_encoder_fini(&encoder);
	}

	// Saving waits for bson_encoder_fini, which adds the terminator and fills in the length word.
	if (ret == 0 && memory) {
		const int size = bson_encoder_buf_size(&encoder);
		ret = (write(fd, bson_encoder_buf_data(&encoder), static_cast<size_t>(size)) == size) ? 0 : -1;
	}

	if (memory) {
		// Runs after a failure too, because a dead encoder still hands out its buffer.
		free(bson_encoder_buf_data(&encoder));
	}

	close(fd);
	return (ret == 0) ? 0 : 1;
}

void summary(int result, const bson_decoder_s &d)
{
	printf("result %d size %" PRId32 " decoded %" PRId32 " counts %u %u %u %u %u %u\n", result,
	       d.total_document_size, d.total_decoded_size, d.count_node_double, d.count_node_string,
	       d.count_node_bindata, d.count_node_bool, d.count_node_int32, d.count_node_int64);
}

// Decoding errors appear in the summary line; the return value only tells whether the file could
// be opened.
int decode(const char *path, bool memory)
{
	const int fd = open(path, O_RDONLY);

	if (fd < 0) {
		perror(path);
		return 2;
	}

	// Zeroed because summary() reads it even when an empty input skips the initialisation.
	bson_decoder_s decoder{};
	std::vector<uint8_t> bytes;
	int result = 0;

	if (memory) {
		uint8_t chunk[512];
		ssize_t n;

		while ((n = read(fd, chunk, sizeof(chunk))) > 0) {
			bytes.insert(bytes.end(), chunk, chunk + n);
		}

		// An empty input is refused here, since a size of 0 would tell the decoder to read the
		// size from the buffer itself. The decoder keeps a pointer into bytes, which must stay
		// unchanged while decoding.
		result = bytes.empty() ? -1 : bson_decoder_init_buf(&decoder, bytes.data(),
				static_cast<unsigned>(bytes.size()), print_node);

	} else {
		result = bson_decoder_init_file(&decoder, fd, print_node);
	}

	if (result == 0) {
		do {
			result = bson_decoder_next(&decoder);
		} while (result > 0);
	}

	summary(result, decoder);
	close(fd);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IONBF, 0);  // keep the codec's own lines in order

	// With no elements, argc - 3 is 0 and the result is an empty document of 5 bytes: length word
	// and terminator.
	if (argc >= 3 && strcmp(argv[1], "encode") == 0) {
		return encode(argv[2], false, argc - 3, argv + 3);
	}

	if (argc >= 3 && strcmp(argv[1], "encode-memory") == 0) {
		return encode(argv[2], true, argc - 3, argv + 3);
	}

	if (argc == 3 && strcmp(argv[1], "decode") == 0) {
		return decode(argv[2], false);
	}

	if (argc == 3 && strcmp(argv[1], "decode-memory") == 0) {
		return decode(argv[2], true);
	}

	fprintf(stderr, "usage: bson_tool encode|encode-memory <file> <element>... | decode|decode-memory <file>\n");
	return 2;
}
