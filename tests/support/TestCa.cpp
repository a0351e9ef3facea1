/*
 * Runs /usr/bin/openssl to make an authority and then server certificates signed by it, all as
 * files in one folder. The constructor has to succeed before Issue does anything: Openssl stores
 * the first failure in error_, and from then on Issue returns false at once.
 */
#include "tests/support/TestCa.h"

#include "tests/support/HostProcess.h"

#include <fstream>
#include <utility>
#include <vector>

namespace testsupport {
namespace {

// Keys on P-256: quick to make, and every client under test takes them.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

TestCa::TestCa(std::filesystem::path folder, const std::string& commonName)
    : folder_(std::move(folder)) {
  if (folder_.empty()) {
    error_ = "no folder for the certificates";
    return;
  }
  // Read by Issue through -extfile when it signs. Clients check the address against
  // subjectAltName, and CA:FALSE keeps the issued certificate from signing others.
  std::ofstream(folder_ / "san.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  std::vector<std::string> args = {"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(),
              {"-keyout", Path("ca.key"), "-out", Path("ca.pem"), "-days", "2", "-subj",
               "/CN=" + commonName, "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  Openssl(args);
}

bool TestCa::Issue(const std::string& name) {
  if (!error_.empty()) return false;
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), kNewKey.begin(), kNewKey.end());
  request.insert(request.end(), {"-keyout", Path(name + ".key"), "-out", Path(name + ".csr"),
                                 "-subj", "/CN=" + name});
  // Signing reads the .csr file that the request step writes, so it runs only when that step
  // succeeded.
  return Openssl(request) &&
         Openssl({"x509", "-req", "-in", Path(name + ".csr"), "-CA", CaFile(), "-CAkey",
                  Path("ca.key"), "-CAcreateserial", "-out", Path(name + ".pem"), "-days", "2",
                  "-extfile", Path("san.cnf")});
}

bool TestCa::Openssl(const std::vector<std::string>& args) {
  const ProcessResult result = HostProcess::Run("/usr/bin/openssl", args);
  // Only the first message is kept, as later failures may just follow from it. args must not be
  // empty, since args[0] names the step.
  if (result.exitCode != 0 && error_.empty()) error_ = "openssl " + args[0] + ": " + result.err;
  return result.exitCode == 0;
}

}  // namespace testsupport
