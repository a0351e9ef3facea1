/*
 * Makes a uniquely named folder with mkdtemp, which fills in the X's of pattern in place, and
 * deletes it on destruction, ignoring errors.
 */
#include "tests/support/TempFolder.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace testsupport {

TempFolder::TempFolder(std::string_view name) {
  std::string pattern = "/tmp/" + std::string(name) + "-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
