// The console ring and its device on an in-process board.

#include <tav_platform_common/console_buffer.h>

#include <tav_platform_common/posix.h>
#include <tav_test/stdout_capture.h>

#include "board_fixture.h"

#include <cerrno>
#include <string>

namespace
{

class ConsoleBufferTest : public BoardTest
{
protected:
	void SetUp() override
	{
		BoardTest::SetUp();
		ASSERT_EQ(tav_console_buffer_init(), 0);
	}

	static void append(const std::string &text)
	{
		const int fd = tav_open("/dev/console_buf", O_WRONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(tav_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
		tav_close(fd);
	}

	// Everything from *offset on, in pieces of `piece` bytes.
	static std::string read_all(int *offset, int piece = 4096)
	{
		std::string out;
		std::string buf(static_cast<size_t>(piece), '\0');
		int n;

		while ((n = tav_console_buffer_read(&buf[0], piece, offset)) > 0) {
			out.append(buf, 0, static_cast<size_t>(n));
		}

		return out;
	}

	// 5000 bytes that show their own position.
	static std::string pattern()
	{
		std::string s;

		for (int i = 0; s.size() < 5000; i++) {
			s += std::to_string(i) + ",";
		}

		s.resize(5000);
		return s;
	}
};

} // namespace

TEST_F(ConsoleBufferTest, KeepsTheLast3071BytesOldestFirst)
{
	const std::string text = pattern();
	append(text);
	EXPECT_EQ(tav_console_buffer_size(), 3071);

	// Whole, and in the logger's pieces across the wrap.
	for (int piece : {4096, 218, 1}) {
		int offset = -1;
		EXPECT_EQ(read_all(&offset, piece), text.substr(5000 - 3071)) << piece;
	}
}

TEST_F(ConsoleBufferTest, EachReaderKeepsItsOwnOffset)
{
	int first = -1;
	int second = -1;
	read_all(&first);
	read_all(&second);

	append("abc");
	EXPECT_EQ(read_all(&first), "abc");
	EXPECT_EQ(read_all(&first), "");
	append("xyz");
	EXPECT_EQ(read_all(&first), "xyz");
	EXPECT_EQ(read_all(&second), "abcxyz");
}

TEST_F(ConsoleBufferTest, AReaderOvertakenByTheWriterGetsTheNewestBytesInOrder)
{
	int offset = -1;
	read_all(&offset);
	const std::string text = pattern();
	append(text.substr(0, 1000));
	append(text);   // more than the ring holds since the last read
	const std::string got = read_all(&offset);
	ASSERT_FALSE(got.empty());
	EXPECT_LE(got.size(), 3071u);
	EXPECT_EQ(got, text.substr(5000 - got.size()));
}

TEST_F(ConsoleBufferTest, AnOffsetNoReadGaveStartsAtTheOldestByte)
{
	append(pattern());
	const std::string oldest_first = pattern().substr(5000 - 3071);

	for (int bad : {-7, 3072, 100000}) {
		int offset = bad;
		EXPECT_EQ(read_all(&offset), oldest_first) << bad;
	}
}

TEST_F(ConsoleBufferTest, ShellOutputPassesThroughToTheConsoleAndDmesg)
{
	// Written to the device: kept in the ring and shown on the console.
	EXPECT_EQ(console("echo kept in the ring > /dev/console_buf"), "kept in the ring\nnsh> ");
	const std::string dmesg = console("dmesg");
	EXPECT_NE(dmesg.find("kept in the ring\n"), std::string::npos);
}

TEST_F(ConsoleBufferTest, ASecondRegistrationFailsAndSaysSo)
{
	tav_test::StdoutCapture cap;
	EXPECT_EQ(tav_console_buffer_init(), -EEXIST);
	EXPECT_EQ(cap.text(), "ERROR [console_buffer] /dev/console_buf registration failed (-17)\n");
}
