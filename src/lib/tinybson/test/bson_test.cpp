// The codec: byte layout, round trips through every output and input, name
// limits, the element types it skips or refuses, and its failures.

#include <tinybson/tinybson.h>

#include "host_files.h"

#include <tav_test/stdout_capture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A copy of what the callback saw of one element, so that tests can check it after decoding has
// ended. Besides name, type and subtype, only the value field that belongs to the type is filled;
// the others stay zero.
struct Decoded {
	std::string name;
	uint8_t type;
	double d;
	int64_t l;
	int32_t i;
	bool b;
	uint8_t subtype;
};

// Filled by collect and never emptied by it or by the decode helpers, so a test that decodes more
// than once clears it in between.
std::vector<Decoded> decoded;
int stop_at = -1;  // the callback returns 0 at this element (counted from 0)

// Records each element handed over, the terminator included, which is why the tests expect one
// entry more than the document has elements. Its return value steers the decoder: 1 asks for the
// next element, 0 ends the loop in run.
int collect(bson_decoder_t, bson_node_t node)
{
	Decoded e{node->name, node->type, 0.0, 0, 0, false, node->subtype};

	switch (node->type) {
	case BSON_DOUBLE: e.d = node->d; break;
	case BSON_INT64: e.l = node->l; break;
	case BSON_BOOL: e.b = node->b; break;
	// Covers more than BSON_INT32: for a string, i holds its length.
	default: e.i = node->i; break;
	}

	decoded.push_back(e);

	// The size minus one is the index of the element just added. It is at least 0, so a stop_at of
	// -1 never matches and decoding goes on to the terminator.
	if (node->type == BSON_EOO || static_cast<int>(decoded.size()) - 1 == stop_at) {
		return 0;
	}

	return 1;
}

// Decodes until the loop ends; the last result.
int run(bson_decoder_t decoder)
{
	int result;

	// Both 0, a regular stop, and a negative error end the loop, and the caller tells them apart
	// by the returned value.
	do {
		result = bson_decoder_next(decoder);
	} while (result > 0);

	return result;
}

// An element to encode.
struct Element {
	const char *name;
	bool is_double;
	double d;
	int32_t i;
};

int append(bson_encoder_t encoder, const Element &e)
{
	return e.is_double ? bson_encoder_append_double(encoder, e.name, e.d)
	       : bson_encoder_append_int32(encoder, e.name, e.i);
}

const std::vector<Element> &sampleElements()
{
	// Five integers and five doubles, with the integer limits, negative zero and floats near both
	// ends of their range. Encoded they take 53 and 79 bytes, so with length word and terminator
	// the document has 137 bytes, a size the output cases below depend on.
	static const std::vector<Element> elements = {
		{"SYS_AUTOSTART", false, 0.0, 4001},
		{"MPC_XY_P", true, static_cast<double>(0.95f), 0},
		{"NEG", false, 0.0, -123456},
		{"MIN", false, 0.0, INT32_MIN},
		{"MAX", false, 0.0, INT32_MAX},
		{"TENTH", true, static_cast<double>(0.1f), 0},
		{"NEG_ZERO", true, -0.0, 0},
		{"HUGE", true, static_cast<double>(3.4e38f), 0},
		{"TINY", true, static_cast<double>(1.0e-38f), 0},
		{"A", false, 0.0, 1},
	};
	return elements;
}

void expectSampleDecoded()
{
	const auto &elements = sampleElements();
	// The extra entry is the terminator. A failed assertion leaves only this helper, not the test
	// that called it, but it stops the loop from indexing past the end of decoded.
	ASSERT_EQ(decoded.size(), elements.size() + 1);

	for (size_t k = 0; k < elements.size(); k++) {
		const Element &e = elements[k];
		const Decoded &got = decoded[k];
		SCOPED_TRACE(e.name);
		EXPECT_EQ(got.name, e.name);

		if (e.is_double) {
			EXPECT_EQ(got.type, BSON_DOUBLE);
			// Compared bit by bit, because == would take 0.0 for -0.0 and miss a lost sign.
			EXPECT_EQ(memcmp(&got.d, &e.d, sizeof(double)), 0) << got.d;

		} else {
			EXPECT_EQ(got.type, BSON_INT32);
			EXPECT_EQ(got.i, e.i);
		}
	}

	EXPECT_EQ(decoded.back().type, BSON_EOO);
	EXPECT_EQ(decoded.back().name, "");
}

// A document of the given elements built by hand: length word, bytes, terminator.
Bytes document(const Bytes &elements, int32_t length = -1)
{
	// The 5 extra bytes are the length word (4) and the terminator (1). A length of 0 or more
	// replaces only the word, not the real size, which lets a test build documents whose word is
	// wrong.
	const uint32_t size = static_cast<uint32_t>(elements.size() + 5);
	const uint32_t word = (length < 0) ? size : static_cast<uint32_t>(length);
	// The length word is stored with its lowest byte first, whatever the byte order of the host.
	Bytes doc = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
		     static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)
		    };
	doc.insert(doc.end(), elements.begin(), elements.end());
	doc.push_back(0);
	return doc;
}

// Gives each test a fresh temporary file, which serves as the encoder's output and the decoder's
// input, and resets the state that collect and the file failures share between tests.
class Bson : public ::testing::Test
{
protected:
	void SetUp() override
	{
		decoded.clear();
		stop_at = -1;
		host_files::reset();
		// mkstemp writes the final name into this array, so it must be writable, and _path can be
		// set only afterwards.
		char path[] = "/tmp/tinybson_test_XXXXXX";
		_fd = mkstemp(path);
		ASSERT_GE(_fd, 0);
		_path = path;
	}

	void TearDown() override
	{
		// Runs even when an assertion ended the test early, so a write limit or seek failure it
		// had set cannot reach the next test.
		host_files::reset();
		close(_fd);
		unlink(_path.c_str());
	}

	Bytes fileBytes()
	{
		Bytes out;
		// Reads from the start, wherever the encoder left the file offset, and leaves the offset
		// at the end.
		lseek(_fd, 0, SEEK_SET);
		uint8_t buf[256];
		ssize_t n;

		while ((n = read(_fd, buf, sizeof(buf))) > 0) {
			out.insert(out.end(), buf, buf + n);
		}

		return out;
	}

	void writeFile(const Bytes &bytes)
	{
		// Without the truncation, the tail of a longer earlier document would stay behind the new
		// bytes. The final seek puts the offset back at the start for the decoder.
		ASSERT_EQ(ftruncate(_fd, 0), 0);
		lseek(_fd, 0, SEEK_SET);
		ASSERT_EQ(write(_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
		lseek(_fd, 0, SEEK_SET);
	}

	// Decodes a memory document with the given size (0: from its length word).
	int decodeBuffer(const Bytes &doc, unsigned size, bson_decoder_s *decoder)
	{
		// Callers may pass an uninitialised decoder or one that died in an earlier run.
		memset(decoder, 0, sizeof(*decoder));

		if (bson_decoder_init_buf(decoder, doc.data(), size, collect) != 0) {
			// Marks a failed init. No expected result of bson_decoder_next has this value, so
			// tests can tell a refused start from an error while decoding.
			return INT_MIN;
		}

		return run(decoder);
	}

	int _fd{-1};
	std::string _path;
};

} // namespace

TEST_F(Bson, EmptyDocumentIsFiveBytes)
{
	bson_encoder_s file{};
	uint8_t staging[64];
	ASSERT_EQ(bson_encoder_init_buf_file(&file, _fd, staging, sizeof(staging)), 0);
	ASSERT_EQ(bson_encoder_fini(&file), 0);
	EXPECT_EQ(fileBytes(), (Bytes{0x05, 0x00, 0x00, 0x00, 0x00}));
	// The result of a file encoder is the file itself, so it reports neither size nor data,
	// although it was given a staging buffer.
	EXPECT_EQ(bson_encoder_buf_size(&file), -1);
	EXPECT_EQ(bson_encoder_buf_data(&file), nullptr);

	// In memory the length word is the size as well.
	bson_encoder_s mem{};
	ASSERT_EQ(bson_encoder_init_buf(&mem, nullptr, 0), 0);
	ASSERT_EQ(bson_encoder_fini(&mem), 0);
	ASSERT_EQ(bson_encoder_buf_size(&mem), 5);
	const auto *data = static_cast<const uint8_t *>(bson_encoder_buf_data(&mem));
	EXPECT_EQ(Bytes(data, data + 5), (Bytes{0x05, 0x00, 0x00, 0x00, 0x00}));
	// Without a buffer from the caller the encoder allocates its own, and the caller has to free
	// it.
	free(bson_encoder_buf_data(&mem));
}

TEST_F(Bson, ElementLayout)
{
	bson_encoder_s enc{};
	ASSERT_EQ(bson_encoder_init_buf(&enc, nullptr, 0), 0);
	ASSERT_EQ(bson_encoder_append_int32(&enc, "A", 1), 0);
	ASSERT_EQ(bson_encoder_append_double(&enc, "B", 1.5), 0);
	ASSERT_EQ(bson_encoder_append_int32(&enc, "C", -2), 0);
	ASSERT_EQ(bson_encoder_fini(&enc), 0);

	// Each element is a type byte, the terminated name and the value with its lowest byte first:
	// 1.5 is 0x3FF8000000000000 and -2 is 0xFFFFFFFE.
	const Bytes expected = document({
		0x10, 'A', 0x00, 0x01, 0x00, 0x00, 0x00,
		0x01, 'B', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,
		0x10, 'C', 0x00, 0xFE, 0xFF, 0xFF, 0xFF,
	});
	const auto *data = static_cast<const uint8_t *>(bson_encoder_buf_data(&enc));
	EXPECT_EQ(Bytes(data, data + bson_encoder_buf_size(&enc)), expected);
	free(bson_encoder_buf_data(&enc));
}

TEST_F(Bson, RoundTripsThroughEveryOutput)
{
	struct Output {
		const char *what;
		bool file;
		unsigned staging;  // 0: none (file) / growable (memory)
	};

	// The sizes relate to the 137 bytes of the sample: the growable buffer starts at 128 and has
	// to grow, 512 and 256 hold everything, and 40 forces flushes while elements are still being
	// appended.
	const Output outputs[] = {
		{"memory, growable", false, 0},
		{"memory, fixed buffer", false, 512},
		{"file, 256-byte staging buffer", true, 256},
		{"file, staging smaller than the document", true, 40},
		{"file, written directly", true, 0},
	};

	for (const Output &o : outputs) {
		SCOPED_TRACE(o.what);
		decoded.clear();
		// All file cases write to the same file, so what the previous one left must go first.
		ASSERT_EQ(ftruncate(_fd, 0), 0);
		lseek(_fd, 0, SEEK_SET);

		std::vector<uint8_t> staging(o.staging);
		bson_encoder_s enc{};
		void *buf = o.staging ? staging.data() : nullptr;
		ASSERT_EQ(o.file ? bson_encoder_init_buf_file(&enc, _fd, buf, o.staging)
			  : bson_encoder_init_buf(&enc, buf, o.staging), 0);

		for (const Element &e : sampleElements()) {
			ASSERT_EQ(append(&enc, e), 0) << e.name;
		}

		ASSERT_EQ(bson_encoder_fini(&enc), 0);

		Bytes doc;

		if (o.file) {
			doc = fileBytes();

		} else {
			const auto *data = static_cast<const uint8_t *>(bson_encoder_buf_data(&enc));
			doc.assign(data, data + bson_encoder_buf_size(&enc));

			// Only the growable buffer came from the encoder; the fixed one belongs to the staging
			// vector and must not be freed here.
			if (o.staging == 0) {
				free(bson_encoder_buf_data(&enc));
			}
		}

		// Decoded from memory, with its size given and taken from the length word.
		for (unsigned size : {static_cast<unsigned>(doc.size()), 0u}) {
			decoded.clear();
			bson_decoder_s dec;
			EXPECT_EQ(decodeBuffer(doc, size, &dec), 0);
			expectSampleDecoded();
			EXPECT_EQ(dec.total_document_size, static_cast<int32_t>(doc.size()));
			EXPECT_EQ(dec.total_decoded_size, static_cast<int32_t>(doc.size()));
		}

		// Decoded from the file.
		writeFile(doc);
		decoded.clear();
		bson_decoder_s dec{};
		ASSERT_EQ(bson_decoder_init_file(&dec, _fd, collect), 0);
		EXPECT_EQ(run(&dec), 0);
		expectSampleDecoded();
		EXPECT_EQ(dec.total_document_size, dec.total_decoded_size);
		// Five of each kind as in the sample; the terminator counts as neither.
		EXPECT_EQ(dec.count_node_int32, 5u);
		EXPECT_EQ(dec.count_node_double, 5u);
		EXPECT_EQ(bson_decoder_next(&dec), 0);  // past the end: the file is let go
		EXPECT_EQ(dec.fd, -1);
	}
}

TEST_F(Bson, FloatsTravelAsTheirExactDouble)
{
	// Includes the largest finite float and the smallest normal one. A double represents every
	// float exactly, so the checks below can demand equality instead of a tolerance.
	const float values[] = {0.1f, 0.95f, -1.0e-7f, 3.4028235e38f, 1.17549435e-38f};
	bson_encoder_s enc{};
	ASSERT_EQ(bson_encoder_init_buf(&enc, nullptr, 0), 0);

	for (float v : values) {
		// The repeated name is accepted; the elements are told apart by their order alone.
		ASSERT_EQ(bson_encoder_append_double(&enc, "F", static_cast<double>(v)), 0);
	}

	ASSERT_EQ(bson_encoder_fini(&enc), 0);
	const auto *data = static_cast<const uint8_t *>(bson_encoder_buf_data(&enc));
	const Bytes doc(data, data + bson_encoder_buf_size(&enc));
	free(bson_encoder_buf_data(&enc));

	bson_decoder_s dec;
	ASSERT_EQ(decodeBuffer(doc, 0, &dec), 0);
	ASSERT_EQ(decoded.size(), std::size(values) + 1);

	for (size_t k = 0; k < std::size(values); k++) {
		EXPECT_EQ(static_cast<float>(decoded[k].d), values[k]);
		EXPECT_EQ(decoded[k].d, static_cast<double>(values[k]));
	}
}

TEST_F(Bson, NamesUpToThirtyOneCharactersGoBothWays)
{
	const std::string longest(BSON_NAME_MAX, 'N');
	const std::string too_long(BSON_NAME_MAX + 1, 'N');

	bson_encoder_s enc{};
	ASSERT_EQ(bson_encoder_init_buf(&enc, nullptr, 0), 0);
	ASSERT_EQ(bson_encoder_append_int32(&enc, longest.c_str(), 7), 0);
	ASSERT_EQ(bson_encoder_append_int32(&enc, "", 8), 0);  // an empty name is a name
	ASSERT_EQ(bson_encoder_fini(&enc), 0);
	const auto *data = static_cast<const uint8_t *>(bson_encoder_buf_data(&enc));
	const Bytes doc(data, data + bson_encoder_buf_size(&enc));
	free(bson_encoder_buf_data(&enc));

	bson_decoder_s dec;
	ASSERT_EQ(decodeBuffer(doc, 0, &dec), 0);
	ASSERT_EQ(decoded.size(), 3u);
	EXPECT_EQ(decoded[0].name, longest);
	EXPECT_EQ(decoded[0].i, 7);
	EXPECT_EQ(decoded[1].name, "");

	// A longer name would not decode: the encoder refuses it and dies.
	{
		tav_test::StdoutCapture out;
		ASSERT_EQ(bson_encoder_init_buf(&enc, nullptr, 0), 0);
		// The refused name kills the encoder. The later append and the fini each print "coder
		// dead", while bson_encoder_buf_size returns -1 silently, so four failing calls give three
		// lines.
		EXPECT_EQ(bson_encoder_append_int32(&enc, too_long.c_str(), 1), -1);
		EXPECT_EQ(bson_encoder_append_int32(&enc, "A", 1), -1);
		EXPECT_EQ(bson_encoder_fini(&enc), -1);
		EXPECT_EQ(bson_encoder_buf_size(&enc), -1);
		EXPECT_EQ(out.text(), "ERROR [tinybson] killed: node name too long\n"
			  "ERROR [tinybson] coder dead\n"
			  "ERROR [tinybson] coder dead\n");
		free(bson_encoder_buf_data(&enc));
	}

	// Such a document from elsewhere is refused by the decoder.
	Bytes element = {BSON_INT32};
	element.insert(element.end(), too_long.begin(), too_long.end());
	element.insert(element.end(), {0x00, 0x01, 0x00, 0x00, 0x00});
	decoded.clear();
	tav_test::StdoutCapture out;
	EXPECT_EQ(decodeBuffer(document(element), 0, &dec), -1);
	// The name is refused before the callback runs, so nothing is recorded.
	EXPECT_TRUE(decoded.empty());
	EXPECT_EQ(out.text(), "ERROR [tinybson] node name overflow, type:0x10, name:" + too_long.substr(0, 32) + "\n"
		  "ERROR [tinybson] killed: node name overflow\n");
}

TEST_F(Bson, SkipsStringsAndBinaryAndReadsBoolAndInt64)
{
	// The string's length word of 4 counts "abc" and its terminator, whereas the binary length of
	// 3 leaves out the subtype byte before the data. The bool of 2 shows that a value other than 1
	// also reads as true.
	const Bytes elements = {
		BSON_STRING, 'S', 0x00, 0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0x00,
		BSON_BINDATA, 'D', 0x00, 0x03, 0x00, 0x00, 0x00, BSON_BIN_USER, 0xAA, 0xBB, 0xCC,
		BSON_BOOL, 'T', 0x00, 0x02,
		BSON_BOOL, 'F', 0x00, 0x00,
		BSON_INT64, 'L', 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF,
		BSON_INT32, 'I', 0x00, 0x2A, 0x00, 0x00, 0x00,
	};
	const Bytes doc = document(elements);

	bson_decoder_s dec;
	ASSERT_EQ(decodeBuffer(doc, static_cast<unsigned>(doc.size()), &dec), 0);
	// Six elements and the terminator: strings and binary data still reach the callback, only
	// their contents are skipped.
	ASSERT_EQ(decoded.size(), 7u);
	EXPECT_EQ(decoded[0].name, "S");
	EXPECT_EQ(decoded[0].i, 4);  // the string's length
	EXPECT_EQ(decoded[1].name, "D");
	EXPECT_EQ(decoded[1].subtype, BSON_BIN_USER);
	EXPECT_TRUE(decoded[2].b);
	EXPECT_FALSE(decoded[3].b);
	// The low word is 0xFFFFFFFF and the high word 0xFFFFFFFE, which gives -2 x 2^32 + 4294967295.
	// The halves differ, so swapping them or dropping one would change the result.
	EXPECT_EQ(decoded[4].l, -4294967297LL);
	EXPECT_EQ(decoded[5].i, 42);
	EXPECT_EQ(dec.count_node_string, 1u);
	EXPECT_EQ(dec.count_node_bindata, 1u);
	EXPECT_EQ(dec.count_node_bool, 2u);
	EXPECT_EQ(dec.count_node_int64, 1u);
	EXPECT_EQ(dec.count_node_int32, 1u);
	// The bytes of skipped contents count as decoded too, otherwise the total would fall short of
	// the document.
	EXPECT_EQ(dec.total_decoded_size, static_cast<int32_t>(doc.size()));
}

TEST_F(Bson, RefusesNestedAndUnknownTypes)
{
	struct Case {
		const char *what;
		Bytes elements;
	};

	const Case cases[] = {
		{"nested document", {BSON_OBJECT, 'O', 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}},
		{"array", {BSON_ARRAY, 'R', 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}},
		{"object id", {0x07, 'X', 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
		{"date", {BSON_DATE, 'W', 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A valid element goes first, so that the single recorded entry proves decoding worked up
		// to the refused type.
		Bytes elements = {BSON_INT32, 'I', 0x00, 0x01, 0x00, 0x00, 0x00};
		elements.insert(elements.end(), c.elements.begin(), c.elements.end());
		decoded.clear();

		tav_test::StdoutCapture out;
		bson_decoder_s dec;
		EXPECT_EQ(decodeBuffer(document(elements), 0, &dec), -1);
		EXPECT_EQ(decoded.size(), 1u);  // the element before it
		EXPECT_TRUE(dec.dead);
		// A dead decoder stays dead: another call fails at once and adds only the "coder dead"
		// line.
		EXPECT_EQ(bson_decoder_next(&dec), -1);
		EXPECT_EQ(out.text(), "ERROR [tinybson] killed: unsupported node type\nERROR [tinybson] coder dead\n");
	}
}

TEST_F(Bson, ErasedStorageEndsWithNoData)
{
	const Bytes erased(64, 0xFF);
	bson_decoder_s dec{};
	// The length word reads as 0xFFFFFFFF here, yet init accepts it; the erased state is reported
	// only when the first element is read.
	ASSERT_EQ(bson_decoder_init_buf(&dec, erased.data(), static_cast<unsigned>(erased.size()), collect), 0);
	// A result of its own, different from the -1 of a damaged document, lets a caller recognise
	// storage that was never written.
	EXPECT_EQ(bson_decoder_next(&dec), -ENODATA);
	EXPECT_EQ(-ENODATA, -61);
	EXPECT_TRUE(dec.dead);
	EXPECT_TRUE(decoded.empty());

	// The same from a file that holds a length word and then erased bytes.
	writeFile({0x20, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
	// The decoder is still dead from the memory run, so it is cleared before its next use, as
	// decodeBuffer does.
	memset(&dec, 0, sizeof(dec));
	ASSERT_EQ(bson_decoder_init_file(&dec, _fd, collect), 0);
	// The length word of 32 is plausible this time, so it is the 0xFF in place of an element type
	// that gives the result.
	EXPECT_EQ(bson_decoder_next(&dec), -ENODATA);
}

TEST_F(Bson, LengthWordAndBufferSize)
{
	const Bytes elements = {BSON_INT32, 'A', 0x00, 0x01, 0x00, 0x00, 0x00};

	// A length word of 0 (documents of older firmware): the size bounds decoding.
	bson_decoder_s dec;
	Bytes zero_length = document(elements, 0);
	zero_length.insert(zero_length.end(), {0xFF, 0xFF});  // beyond the terminator
	// The result is 0 although 0xFF bytes follow: decoding ends at the terminator, not at the
	// given size.
	EXPECT_EQ(decodeBuffer(zero_length, static_cast<unsigned>(zero_length.size()), &dec), 0);
	ASSERT_EQ(decoded.size(), 2u);
	EXPECT_EQ(decoded[0].i, 1);

	tav_test::StdoutCapture out;

	// A length word larger than the buffer.
	const Bytes doc = document(elements);
	// The length word says 12 and the size given is 11, so init itself fails and decodeBuffer
	// returns INT_MIN.
	EXPECT_EQ(decodeBuffer(doc, static_cast<unsigned>(doc.size() - 1), &dec), INT_MIN);

	// A document cut short.
	decoded.clear();
	const Bytes cut(doc.begin(), doc.end() - 3);
	EXPECT_EQ(decodeBuffer(cut, static_cast<unsigned>(cut.size()), &dec), INT_MIN);  // its length word is too large
	Bytes cut_zero = document(elements, 0);
	// Leaves 9 of 12 bytes: the length word, type and name, and two of the four value bytes. The
	// word of 0 gets past init, so the failure comes when the value is read.
	cut_zero.resize(cut_zero.size() - 3);
	EXPECT_EQ(decodeBuffer(cut_zero, static_cast<unsigned>(cut_zero.size()), &dec), -1);

	// Null arguments.
	EXPECT_EQ(bson_decoder_init_buf(&dec, nullptr, 10, collect), -1);
	EXPECT_EQ(bson_decoder_init_buf(&dec, doc.data(), 10, nullptr), -1);

	// The calls with null arguments print nothing. The last two lines both belong to the one cut
	// value: first the failed read, then the element it was for.
	EXPECT_EQ(out.text(),
		  "ERROR [tinybson] killed: document length larger than buffer\n"
		  "ERROR [tinybson] killed: document length larger than buffer\n"
		  "ERROR [tinybson] killed: not enough data for read\n"
		  "ERROR [tinybson] killed: read error on BSON_INT\n");
}

TEST_F(Bson, CallbackDecidesWhenToStop)
{
	const Bytes doc = document({
		BSON_INT32, 'A', 0x00, 0x01, 0x00, 0x00, 0x00,
		BSON_INT32, 'B', 0x00, 0x02, 0x00, 0x00, 0x00,
	});

	// Stopped at the first element: the loop ends there.
	bson_decoder_s dec;
	stop_at = 0;
	// The result is 0 just as at a real end, so only the number of recorded elements shows that
	// decoding stopped early.
	EXPECT_EQ(decodeBuffer(doc, 0, &dec), 0);
	EXPECT_EQ(decoded.size(), 1u);

	// The terminator is handed over once; then every call just returns 0.
	decoded.clear();
	stop_at = -1;
	EXPECT_EQ(decodeBuffer(doc, 0, &dec), 0);
	EXPECT_EQ(decoded.size(), 3u);
	EXPECT_EQ(bson_decoder_next(&dec), 0);
	EXPECT_EQ(bson_decoder_next(&dec), 0);
	EXPECT_EQ(decoded.size(), 3u);

	// An error of the callback is the result.
	memset(&dec, 0, sizeof(dec));
	// A lambda without captures converts to the plain function pointer used as callback. Its -7
	// must come back unchanged, not turned into a general -1.
	ASSERT_EQ(bson_decoder_init_buf(&dec, doc.data(), 0, [](bson_decoder_t, bson_node_t) { return -7; }), 0);
	EXPECT_EQ(bson_decoder_next(&dec), -7);
}

TEST_F(Bson, FixedBuffersOverflowAndGrowableOnesGrowBy128)
{
	tav_test::StdoutCapture out;

	uint8_t small[16];
	bson_encoder_s enc{};
	ASSERT_EQ(bson_encoder_init_buf(&enc, small, sizeof(small)), 0);
	EXPECT_EQ(bson_encoder_append_int32(&enc, "A", 1), 0);  // 4 + 7 bytes
	// The first element filled 11 of the 16 bytes and this one needs 7 more, 18 in all. A buffer
	// supplied by the caller cannot grow, so the encoder dies.
	EXPECT_EQ(bson_encoder_append_int32(&enc, "B", 2), -1);
	EXPECT_TRUE(enc.dead);

	bson_encoder_s grow{};
	ASSERT_EQ(bson_encoder_init_buf(&grow, nullptr, 0), 0);
	EXPECT_EQ(grow.bufsize, 128u);

	for (int k = 0; k < 40; k++) {
		ASSERT_EQ(bson_encoder_append_double(&grow, "MPC_XY_VEL_MAX", k), 0);  // 24 bytes each
	}

	ASSERT_EQ(bson_encoder_fini(&grow), 0);
	// Each element takes 1 type byte, 15 for the terminated name and 8 for the value. The total is
	// 965 bytes, so the buffer ends at 1024, with 59 bytes unused.
	EXPECT_EQ(bson_encoder_buf_size(&grow), 4 + 40 * 24 + 1);
	EXPECT_EQ(grow.bufsize % 128, 0u);
	EXPECT_LT(grow.bufsize - static_cast<unsigned>(bson_encoder_buf_size(&grow)), 128u);
	free(bson_encoder_buf_data(&grow));

	EXPECT_EQ(out.text(), "ERROR [tinybson] killed: fixed-size buffer overflow\n");
}

TEST_F(Bson, FileFailuresKillTheEncoder)
{
	// The staging buffer cannot be flushed.
	{
		tav_test::StdoutCapture out;
		uint8_t staging[16];
		bson_encoder_s enc{};
		host_files::limit_writes(10);
		ASSERT_EQ(bson_encoder_init_buf_file(&enc, _fd, staging, sizeof(staging)), 0);
		ASSERT_EQ(bson_encoder_append_int32(&enc, "A", 1), 0);
		// The first element fits in the staging buffer and fails nothing. The second would bring
		// it to 18 bytes, which forces a flush during the append, and that write stops after 10
		// bytes.
		EXPECT_EQ(bson_encoder_append_int32(&enc, "B", 2), -1);
		EXPECT_EQ(bson_encoder_fini(&enc), -1);
		EXPECT_EQ(out.text(), "ERROR [tinybson] file write error 10, errno:28 (No space left on device)\n"
			  "ERROR [tinybson] killed: file write error\n"
			  "ERROR [tinybson] coder dead\n");
	}

	// Writing directly: a short write fails the call.
	{
		// The limit counts over all writes: init uses 4 of the 6 bytes for the length word and
		// succeeds, and the 7 bytes of the element no longer fit.
		host_files::limit_writes(6);
		bson_encoder_s enc{};
		ASSERT_EQ(bson_encoder_init_buf_file(&enc, _fd, nullptr, 0), 0);
		EXPECT_EQ(bson_encoder_append_int32(&enc, "A", 1), -1);
	}

	// The length word cannot be written at the start.
	{
		// Lifts the write limit of the block above, which would otherwise fail this encoder for
		// another reason.
		host_files::reset();
		tav_test::StdoutCapture out;
		uint8_t staging[64];
		bson_encoder_s enc{};
		ASSERT_EQ(bson_encoder_init_buf_file(&enc, _fd, staging, sizeof(staging)), 0);
		ASSERT_EQ(bson_encoder_append_int32(&enc, "A", 1), 0);
		// The length is known only at the end, so fini has to seek back to the start to write it.
		// Seeks fail only from here on, after init and append have passed.
		host_files::fail_seeks(true);
		EXPECT_EQ(bson_encoder_fini(&enc), -1);
		EXPECT_EQ(out.text(), "ERROR [tinybson] killed: write error on document length\n");
	}

	// The final flush is cut short.
	{
		host_files::reset();
		tav_test::StdoutCapture out;
		uint8_t staging[64];
		bson_encoder_s enc{};
		ASSERT_EQ(bson_encoder_init_buf_file(&enc, _fd, staging, sizeof(staging)), 0);
		ASSERT_EQ(bson_encoder_append_int32(&enc, "A", 1), 0);
		// All 12 bytes of the document fit in the staging buffer, so nothing of the element has
		// been written before fini, whose flush gets only 3 bytes out.
		host_files::limit_writes(3);
		EXPECT_EQ(bson_encoder_fini(&enc), -1);
		EXPECT_EQ(out.text(), "ERROR [tinybson] killed: write error\n");
	}
}

TEST_F(Bson, DeadDecoderRecoversOnlyByInit)
{
	const Bytes doc = document({BSON_INT32, 'A', 0x00, 0x01, 0x00, 0x00, 0x00});
	const Bytes bad = document({0x07, 'X', 0x00});

	tav_test::StdoutCapture out;
	bson_decoder_s dec;
	EXPECT_EQ(decodeBuffer(bad, 0, &dec), -1);
	EXPECT_EQ(bson_decoder_next(&dec), -1);

	decoded.clear();
	// Uses the same decoder that just died; the new init is enough to make it decode to the end
	// again.
	EXPECT_EQ(decodeBuffer(doc, 0, &dec), 0);
	EXPECT_EQ(decoded.size(), 2u);

	// A file too short for its length word.
	writeFile({0x05, 0x00});
	memset(&dec, 0, sizeof(dec));
	// Init reads the 4-byte length word from the file at once, so with only 2 bytes there it fails
	// before any element is asked for.
	EXPECT_EQ(bson_decoder_init_file(&dec, _fd, collect), -1);
	EXPECT_EQ(out.text(), "ERROR [tinybson] killed: unsupported node type\n"
		  "ERROR [tinybson] coder dead\n"
		  "ERROR [tinybson] killed: failed reading length\n");
}
