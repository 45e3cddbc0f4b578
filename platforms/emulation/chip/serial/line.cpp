// Line settings: comparison, parsing and text. See emulation/chip/serial.h.
#include <emulation/chip/serial.h>

#include <cctype>
#include <cstdlib>

namespace emu
{

// Port code relies on this to see what a change touched; a setting that differs in one polarity
// alone is already a different one.
bool operator==(const LineSetting &a, const LineSetting &b)
{
	return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity && a.stop_bits == b.stop_bits &&
	       a.rx_inverted == b.rx_inverted && a.tx_inverted == b.tx_inverted;
}

// "8E1" gives 8 data bits, even parity and 1 stop bit. Speed and polarity in `*line` are left
// alone, and on failure nothing is written.
bool parse_line_format(const std::string &text, LineSetting *line)
{
	if (text.size() != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2')) {
		return false;
	}

	// The cast matters: toupper is undefined for a negative char other than EOF.
	switch (toupper((unsigned char)text[1])) {
	case 'N': line->parity = Parity::None; break;

	case 'E': line->parity = Parity::Even; break;

	case 'O': line->parity = Parity::Odd; break;

	default: return false;
	}

	line->data_bits = (uint8_t)(text[0] - '0');
	line->stop_bits = (uint8_t)(text[2] - '0');
	return true;
}

// Works on a local copy, so `*line` changes only on success. In "57600,8E2" the polarity keeps its
// LineSetting default.
bool parse_line(const std::string &text, LineSetting *line)
{
	LineSetting l;
	std::string parts[3];
	size_t n = 0;
	size_t start = 0;

	for (;;) {
		const size_t comma = text.find(',', start);

		// Refuses a fourth part before it would be stored past the end of `parts`.
		if (n == 3) {
			return false;
		}

		parts[n++] = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);

		if (comma == std::string::npos) {
			break;
		}

		start = comma + 1;
	}

	// Nine digits reach at most 999999999, which fits uint32_t, so strtoul cannot overflow.
	if (parts[0].empty() || parts[0].find_first_not_of("0123456789") != std::string::npos || parts[0].size() > 9) {
		return false;
	}

	l.baud = (uint32_t)strtoul(parts[0].c_str(), nullptr, 10);

	if (n > 1 && !parse_line_format(parts[1], &l)) {
		return false;
	}

	if (n > 2) {
		if (parts[2] == "inverted") {
			l.rx_inverted = l.tx_inverted = true;

		} else if (parts[2] != "normal") {
			return false;
		}
	}

	*line = l;
	return true;
}

std::string format_line(const LineSetting &line)
{
	// Indexed by Parity's numeric value, so it must keep the order of that enum.
	static const char parity[] = {'N', 'E', 'O'};
	std::string s = std::to_string(line.baud) + " " + std::to_string(line.data_bits) + parity[(int)line.parity] +
			std::to_string(line.stop_bits) + " ";

	if (line.rx_inverted && line.tx_inverted) {
		s += "inverted";

	} else if (line.rx_inverted) {
		s += "rx-inverted";

	} else if (line.tx_inverted) {
		s += "tx-inverted";

	} else {
		s += "normal";
	}

	return s;
}

} // namespace emu
