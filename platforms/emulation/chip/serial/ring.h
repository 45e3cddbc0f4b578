#pragma once

// A bounded byte queue: a port's receive or transmit buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu
{
namespace serial
{

class ByteRing
{
public:
	explicit ByteRing(size_t capacity) : _buf(capacity ? capacity : 1) {}

	size_t size() const { return _count; }
	size_t capacity() const { return _buf.size(); }
	size_t space() const { return _buf.size() - _count; }
	bool empty() const { return _count == 0; }

	// False when full.
	bool push(uint8_t b)
	{
		if (_count == _buf.size()) {
			return false;
		}

		_buf[(_head + _count) % _buf.size()] = b;
		_count++;
		return true;
	}

	uint8_t pop()
	{
		const uint8_t b = _buf[_head];
		_head = (_head + 1) % _buf.size();
		_count--;
		return b;
	}

	void clear()
	{
		_head = 0;
		_count = 0;
	}

private:
	std::vector<uint8_t> _buf;
	size_t _head{0};
	size_t _count{0};
};

} // namespace serial
} // namespace emu
