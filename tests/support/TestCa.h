#pragma once
// A certificate authority made with openssl for one test, and server
// certificates for 127.0.0.1 it signs: a client that trusts CaFile() accepts
// them, one that trusts only the system's authorities does not.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class TestCa {
 public:
  // Makes ca.key and ca.pem in folder (which stays the caller's), with
  // commonName as the authority's name; Error() says when that failed or
  // folder is empty.
  TestCa(std::filesystem::path folder, const std::string& commonName);

  // Makes NAME.pem and NAME.key: a certificate for IP 127.0.0.1 with NAME as
  // its common name. False when this or the authority failed (see Error()).
  bool Issue(const std::string& name);

  // The authority's certificate, for a client to trust.
  std::string CaFile() const { return Path("ca.pem"); }
  // A file in the folder.
  std::string Path(const std::string& file) const { return (folder_ / file).string(); }
  // "" while every step worked, else the first openssl step that failed and its message.
  const std::string& Error() const { return error_; }

 private:
  bool Openssl(const std::vector<std::string>& args);

  std::filesystem::path folder_;
  std::string error_;
};

}  // namespace testsupport
