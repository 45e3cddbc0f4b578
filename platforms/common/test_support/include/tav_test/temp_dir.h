#pragma once

// A fresh folder of the test's own, removed with everything in it when the
// object ends: the one temporary-folder fixture of the tests (a board
// instance, a flash or backup-RAM image, a file system's root).
//	tav_test::TempDir _tmp{"flash_test"};   // /tmp/flash_test_XXXXXX
//	ASSERT_TRUE(_tmp.ok());

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tav_test
{

class TempDir
{
public:
	// Makes <parent>/<name>_XXXXXX (path() is empty if that fails).
	explicit TempDir(const std::string &name, const std::string &parent = "/tmp")
	{
		std::string tmpl = parent + "/" + name + "_XXXXXX";

		if (mkdtemp(tmpl.data()) != nullptr) {
			_path = tmpl;
		}
	}

	~TempDir()
	{
		if (!_path.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(_path, ec);
		}
	}

	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	bool ok() const { return !_path.empty(); }

	// Removes everything in the folder: fresh again, for a test that sets
	// itself up more than once.
	void clear() const
	{
		std::error_code ec;

		for (const auto &entry : std::filesystem::directory_iterator(_path, ec)) {
			std::filesystem::remove_all(entry.path(), ec);
		}
	}

	const std::string &path() const { return _path; }

	// A path inside the folder.
	std::string operator/(const std::string &name) const { return _path + "/" + name; }

private:
	std::string _path;
};

} // namespace tav_test
