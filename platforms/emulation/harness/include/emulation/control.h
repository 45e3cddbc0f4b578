#pragma once

// The control interface of a board process: a Unix socket in the instance
// directory (mode 0600) carrying one request per line, `verb args...`,
// answered by one line, `ok [values]` or `err <text>`.
//
// Each room adds its own verbs, registering them as the program starts
// (see Verb); the socket knows none of them.

#include <stdint.h>
#include <string>
#include <vector>

namespace emu
{
namespace control
{
// A request whose first word is `verb` goes to its handler with the
// request's words (and, for a line handler, the whole line, spaces kept);
// the handler answers "ok ..." or "err ...". A verb added again replaces
// the earlier handler.
using Handler = std::string (*)(const std::vector<std::string> &words);
using LineHandler = std::string (*)(const std::vector<std::string> &words, const std::string &line);
void add_handler(const char *verb, Handler handler);
void add_handler(const char *verb, LineHandler handler);

// A verb registered while the program starts: a room defines one per verb at
// namespace scope in a file of its own that the build lists as the room's
// VERBS (linked into every board).
struct Verb {
	Verb(const char *verb, Handler handler) { add_handler(verb, handler); }
	Verb(const char *verb, LineHandler handler) { add_handler(verb, handler); }
};

// The answers, and the parts of requests the verbs share.
std::string ok(const std::string &values = std::string());
std::string err(const std::string &text);
bool parse_u64(const std::string &s, uint64_t *v);
// Console text on one line: \n \r \t \\ and \xHH for other bytes; false for
// a bad escape.
std::string escape(const std::string &s);
bool unescape(const std::string &s, std::string *out);

// Answers one request line (without its newline).
std::string handle(const std::string &request);
// Serves the socket at `path` on a host thread. 0 or -errno.
int start(const std::string &path);
} // namespace control
} // namespace emu
