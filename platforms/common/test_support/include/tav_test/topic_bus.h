#pragma once

// The message bus for unit tests of code that publishes: a test environment
// that starts it, and a reader of one topic.

#include <drivers/drv_hrt.h>
#include <emulation/chip/tim3.h>
#include <emulation/clock.h>
#include <uORB/uORB.h>

#include <gtest/gtest.h>

#include <vector>

namespace tav_test
{

// The simulated clock (time stands still unless a test moves it), the timer
// and the started message bus. Registered once per test program:
//	::testing::AddGlobalTestEnvironment(new tav_test::BusEnvironment());
class BusEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		ASSERT_TRUE(emu::clock_configure(true));
		emu::tim3_attach();
		hrt_init();
		ASSERT_EQ(uorb_start(), 0);
	}
};

// A reader of one topic (records of type S) through a file handle, which can
// exist before the topic is advertised. It starts by dropping what is already
// queued.
template<typename S>
class TopicReader
{
public:
	explicit TopicReader(const orb_metadata *meta) : _meta(meta), _fd(orb_subscribe(meta)) { records(); }
	~TopicReader() { orb_unsubscribe(_fd); }

	TopicReader(const TopicReader &) = delete;
	TopicReader &operator=(const TopicReader &) = delete;

	// Every record published since the last call.
	std::vector<S> records()
	{
		std::vector<S> out;
		bool updated = false;

		while (orb_check(_fd, &updated) == 0 && updated) {
			S record{};

			if (orb_copy(_meta, _fd, &record) != 0) {
				break;
			}

			out.push_back(record);
		}

		return out;
	}

	int fd() const { return _fd; }

private:
	const orb_metadata *_meta;
	int _fd;
};

} // namespace tav_test
