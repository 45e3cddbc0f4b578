// The console ring and its device "/dev/console_buf": written by every
// task's standard output, echoed to the serial console, read by the logger
// and by dmesg.

#include <tav_platform_common/console_buffer.h>

#include <nuttx/fs/fs.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>

#include <pthread.h>
#include <stdint.h>
#include <string.h>

namespace
{

class ConsoleBuffer
{
public:
	static constexpr int SIZE = 3072;

	void write(const char *data, size_t length)
	{
		pthread_mutex_lock(&_lock);

		for (size_t i = 0; i < length; i++) {
			_buffer[_tail] = data[i];
			_tail = (_tail + 1) % SIZE;

			// Full: the oldest byte goes.
			if (_tail == _head) {
				_head = (_head + 1) % SIZE;
			}
		}

		pthread_mutex_unlock(&_lock);
	}

	int size()
	{
		pthread_mutex_lock(&_lock);
		const int size = held();
		pthread_mutex_unlock(&_lock);
		return size;
	}

	int read(char *buffer, int length, int *offset)
	{
		if (buffer == nullptr || offset == nullptr || length <= 0) {
			return 0;
		}

		pthread_mutex_lock(&_lock);

		// An offset that no read gave (outside the bytes held) starts at the oldest byte.
		if (*offset < 0 || *offset >= SIZE || distance(_head, *offset) > held()) {
			*offset = _head;
		}

		int copied = 0;

		if (*offset <= _tail) {
			copied = min(_tail - *offset, length);
			memcpy(buffer, &_buffer[*offset], static_cast<size_t>(copied));

		} else {
			// Across the wrap: to the end, then from the start.
			copied = min(SIZE - *offset, length);
			memcpy(buffer, &_buffer[*offset], static_cast<size_t>(copied));
			const int rest = min(_tail, length - copied);
			memcpy(buffer + copied, _buffer, static_cast<size_t>(rest));
			copied += rest;
		}

		*offset = (*offset + copied) % SIZE;
		pthread_mutex_unlock(&_lock);
		return copied;
	}

private:
	static int min(int a, int b) { return (a < b) ? a : b; }
	static int distance(int from, int to) { return (to - from + SIZE) % SIZE; }
	int held() const { return distance(_head, _tail); }

	char _buffer[SIZE];
	int _head{0};   // oldest byte
	int _tail{0};   // where the next byte goes; head == tail: empty
	pthread_mutex_t _lock = PTHREAD_MUTEX_INITIALIZER;
};

ConsoleBuffer g_console_buffer;

// Every open reads from the oldest byte on.
int console_buffer_open(struct file *filep)
{
	filep->f_priv = reinterpret_cast<void *>(static_cast<intptr_t>(-1));
	return 0;
}

ssize_t console_buffer_read(struct file *filep, char *buffer, size_t buflen)
{
	int offset = static_cast<int>(reinterpret_cast<intptr_t>(filep->f_priv));
	const int length = (buflen > static_cast<size_t>(ConsoleBuffer::SIZE)) ? ConsoleBuffer::SIZE : static_cast<int>(buflen);
	const int copied = g_console_buffer.read(buffer, length, &offset);
	filep->f_priv = reinterpret_cast<void *>(static_cast<intptr_t>(offset));
	return copied;
}

// Kept in the ring, then shown on the serial console.
ssize_t console_buffer_write(struct file *filep, const char *buffer, size_t buflen)
{
	(void)filep;
	g_console_buffer.write(buffer, buflen);
	tav_write(2, buffer, buflen);
	tav_fsync(2);
	return static_cast<ssize_t>(buflen);
}

const struct file_operations g_console_buffer_fops = {
	console_buffer_open,
	nullptr,  // close
	console_buffer_read,
	console_buffer_write,
	nullptr,  // seek
	nullptr,  // ioctl
	nullptr,  // poll
};

} // namespace

extern "C" int tav_console_buffer_init(void)
{
	const int ret = register_driver("/dev/console_buf", &g_console_buffer_fops, 0666, nullptr);

	if (ret < 0) {
		// Standard output stays on the console: the failure is seen there.
		TAV_ERR("/dev/console_buf registration failed (%i)", ret);
	}

	return ret;
}

extern "C" int tav_console_buffer_size(void)
{
	return g_console_buffer.size();
}

extern "C" int tav_console_buffer_read(char *buffer, int length, int *offset)
{
	return g_console_buffer.read(buffer, length, offset);
}
