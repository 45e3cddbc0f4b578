// Runs the independent MAVLink peer, a Node script, for the tests that compare with it.
#pragma once

#include <string>
#include <vector>

struct PeerResult {
	int exit_code{-1};               // the script's exit status, -1 if it could not be run
	std::vector<std::string> lines;  // its standard output, line by line
};

// Runs "node <script> <node_modules folder> <args...>" with the paths the build configured.
PeerResult run_peer(const std::string &script, const std::vector<std::string> &args);

// Path of a script of the peer beside this file, and the tests' scratch folder.
std::string peer_script(const std::string &name);
std::string work_file(const std::string &name);
