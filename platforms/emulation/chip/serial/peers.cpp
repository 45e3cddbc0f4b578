// Simulated peers by model name, and the built-in loopback peer.
#include "peers.h"

#include <emulation/os/host.h>

#include <vector>

namespace emu
{
namespace
{
struct Model {
	std::string name;
	SerialPeerFactory factory;
};

// Both objects are allocated once and not deleted, so they remain usable while other statics are
// destroyed at exit.
HostMutex &g_lock = *new HostMutex(false);
std::vector<Model> &g_models = *new std::vector<Model>();

// Sends back every byte it receives, at once, with its own line setting:
// the port's, or a fixed one.
class LoopbackPeer : public SerialPeer
{
public:
	explicit LoopbackPeer(const LineSetting *fixed) : _fixed(fixed != nullptr)
	{
		// Copied by value, because the pointer refers to a local of make_loopback.
		if (fixed) {
			_line = *fixed;
		}
	}

	void attached(SerialLink &link) override
	{
		_link = &link;

		if (_fixed) {
			link.set_line(_line);
		}
	}

	void detached() override { _link = nullptr; }

	void received(const uint8_t *data, const uint64_t *, size_t n) override
	{
		// Null before attached() and after detached(); bytes that arrive then get no answer.
		if (_link) {
			_link->send(data, n);
		}
	}

private:
	SerialLink *_link{nullptr};
	bool _fixed;
	LineSetting _line;
};

std::unique_ptr<SerialPeer> make_loopback(const std::vector<std::string> &args, std::string *error)
{
	LineSetting line;
	bool fixed = false;

	for (const std::string &a : args) {
		// A repeated line= replaces the earlier one, while one bad argument refuses the whole
		// peer.
		if (a.compare(0, 5, "line=") == 0 && parse_line(a.substr(5), &line)) {
			fixed = true;

		} else {
			*error = "loopback: \"" + a + "\" is not line=<baud>[,<format>[,<polarity>]]";
			return nullptr;
		}
	}

	return std::unique_ptr<SerialPeer>(new LoopbackPeer(fixed ? &line : nullptr));
}

// Lock held.
const Model *find_locked(const std::string &name)
{
	// Added at the first lookup. Registration looks up too, so "loopback" is taken before another
	// model can claim it.
	if (g_models.empty()) {
		g_models.push_back(Model{"loopback", make_loopback});
	}

	for (const Model &m : g_models) {
		if (m.name == name) {
			// Points into the vector, which a later push_back may move; use it only while the lock
			// is held.
			return &m;
		}
	}

	return nullptr;
}
} // namespace

bool serial_register_model(const char *name, SerialPeerFactory factory)
{
	HostLock l(g_lock);

	// The null check comes first because find_locked builds a std::string from the name. A
	// duplicate is refused and the earlier model stays.
	if (!name || !factory || find_locked(name)) {
		return false;
	}

	g_models.push_back(Model{name, factory});
	return true;
}

namespace serial
{
std::unique_ptr<SerialPeer> make_peer(const std::string &model, const std::vector<std::string> &args,
				      std::string *error)
{
	SerialPeerFactory factory = nullptr;
	{
		// The factory pointer is copied out under the lock and called after its release, so a
		// factory can take the registry lock itself.
		HostLock l(g_lock);
		const Model *m = find_locked(model);
		factory = m ? m->factory : nullptr;
	}

	if (!factory) {
		*error = "no peer model \"" + model + "\"";
		return nullptr;
	}

	std::unique_ptr<SerialPeer> peer = factory(args, error);

	// A message from the factory is kept; the general one only fills an empty `error`.
	if (!peer && error->empty()) {
		*error = "peer model \"" + model + "\" refused its options";
	}

	return peer;
}
} // namespace serial
} // namespace emu
