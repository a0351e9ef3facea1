/*
 * Tries what a start would need and reduces the result to an exit code and one line. StartChecks
 * pairs a label with a check function and a test of whether the options ask for it. CheckConfig
 * walks that list in order and stops at the first check that returns a text, so later ones do not
 * run. The checks share no state and read only the options, which must be parsed before.
 */
#include "host/setup/ConfigCheck.h"

#include "host/Extension.h"
#include "host/Tls.h"

#include <sys/socket.h>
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
  // A bare name such as "access.log" has no parent path, and access() on an empty path would fail.
  if (folder.empty()) folder = ".";
  const int result = exists ? access(file.c_str(), W_OK) : access(folder.c_str(), W_OK | X_OK);
  // A directory can pass W_OK and still not open for appending. is_directory is asked only after
  // access() succeeded, so on a failure errno is still the one access() set.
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

std::string CheckMetricsListener(const HostOptions& options) {
  const int fd =
      socket(options.metricsListen.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return "--metrics-listen: cannot open a socket: " + std::string(std::strerror(errno)) +
           " (under systemd, let the socket unit pass it: FileDescriptorName=metrics)";
  }
  close(fd);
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
      {"access log", &CheckAccessLog,
       [](const HostOptions& o) { return !o.accessLog.empty() && o.accessLog != "-"; }},
      // Before the extensions, as at a start.
      {"TLS files", &CheckTlsFiles, [](const HostOptions& o) { return !o.tlsCert.empty(); }},
      {"metrics listener", &CheckMetricsListener,
       [](const HostOptions& o) { return o.metricsListenGiven; }},
      {"extensions", &CheckExtensions},
  };
}

CheckOutcome CheckConfig(const HostOptions& options, const std::vector<StartCheck>& checks) {
  std::string passed;
  for (const StartCheck& check : checks) {
    if (!check.applies(options)) continue;
    if (std::string error = check.run(options); !error.empty()) return {1, error};
    // The extensions row keeps the default applies, so with the list from StartChecks at least one
    // name follows "options, ", for example "options, access log, extensions".
    passed += (passed.empty() ? "" : ", ") + std::string(check.what);
  }
  return {0, "configuration ok: options, " + passed};
}

}  // namespace host
