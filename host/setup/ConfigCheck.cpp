#include "host/setup/ConfigCheck.h"

#include "host/Extension.h"
#include "host/Tls.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace host {
namespace {

// Whether the host could open the access log for appending, tried without
// creating it: the file, or when it is missing, its folder.
std::string CheckAccessLog(const HostOptions& options) {
  if (options.accessLog.empty() || options.accessLog == "-") return {};
  const std::filesystem::path file(options.accessLog);
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const int result = exists ? access(file.c_str(), W_OK) : access(folder.c_str(), W_OK | X_OK);
  if (result == 0 && !std::filesystem::is_directory(file, ec)) return {};
  const int why = result == 0 ? EISDIR : errno;
  return "--access-log: cannot open '" + options.accessLog + "': " + std::strerror(why);
}

std::string CheckTlsFiles(const HostOptions& options) {
  std::string error;
  if (!options.tlsCert.empty() && !LoadTlsContext(options.tlsCert, options.tlsKey, error)) {
    return error;
  }
  return {};
}

std::string CheckExtensions(const HostOptions& options) {
  for (const ExtensionMapping& mapping : options.extensions) {
    std::string error;
    // Loaded, then terminated and unloaded as the stop does it.
    if (!Extension::Load(mapping.file, error)) return error;
  }
  return {};
}

}  // namespace

std::vector<StartCheck> StartChecks() {
  return {
      {"access log", &CheckAccessLog},
      // Before the extensions, as at a start.
      {"TLS files", &CheckTlsFiles},
      {"extensions", &CheckExtensions},
  };
}

CheckOutcome CheckConfig(const HostOptions& options, const std::vector<StartCheck>& checks) {
  std::string passed;
  for (const StartCheck& check : checks) {
    if (std::string error = check.run(options); !error.empty()) return {1, error};
    passed += (passed.empty() ? "" : ", ") + std::string(check.what);
  }
  return {0, "configuration ok: options, " + passed};
}

}  // namespace host
