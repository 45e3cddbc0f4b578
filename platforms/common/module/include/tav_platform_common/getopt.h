#pragma once

// Command-line option parsing for module commands. State lives in the
// caller: *myoptind starts at 1, *myoptarg at null.
//
// The first call reorders argv in place: the options (each with its value
// element) come first, in their order, then the other elements in theirs.
// Each call returns the next option letter (with *myoptarg at its value when
// it takes one), '?' for an unknown letter or a missing value, and -1 when
// the options are done; *myoptind is then the index of the first non-option
// element. A caller that meets no option finds that element (the verb) in
// *myoptarg.

#ifdef __cplusplus
extern "C" {
#endif

// `options` lists the letters; a letter followed by ':' takes a value.
int tav_getopt(int argc, char *argv[], const char *options, int *myoptind, const char **myoptarg);

#ifdef __cplusplus
}
#endif
