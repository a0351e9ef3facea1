#pragma once
// A folder of a test's own under /tmp, removed with everything in it when the
// object goes: also when an ASSERT returns from the test early.

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempFolder {
 public:
  // Makes /tmp/NAME-XXXXXX; Path() is empty when no folder could be made.
  explicit TempFolder(std::string_view name = "tarvo-test");
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& Path() const { return path_; }
  // A file in the folder, as a string for command lines.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
