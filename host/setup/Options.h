#pragma once
// The host's command line: what to listen on, which extensions to load at
// which URL paths, and the limits that protect it from its clients.

#include "host/http/RealIp.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The host's version, as --version and the metrics show it: the project's,
// from project(VERSION) in CMakeLists.txt.
inline constexpr std::string_view kHostVersion = TARVO_VERSION;
// Where the host listens unless told otherwise: loopback only.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8080";
// The URL path the default extension is served at.
inline constexpr std::string_view kDefaultExtensionPath = "/TarvoSoap/TarvoSoapExtension.dll";
// The file name of the default extension, looked for in DefaultExtensionFolder.
inline constexpr std::string_view kDefaultExtensionFile = "TarvoSoapExtension.so";
// Largest request body the host reads; a longer one is answered 413.
inline constexpr std::size_t kDefaultMaxBody = 64 * 1024;
// Largest --max-body accepted: the body is held in memory and its length
// must fit the control block's 32-bit count.
inline constexpr std::size_t kMaxMaxBody = std::size_t{1} << 30;
// Seconds a connection may stay idle before the host closes it.
inline constexpr unsigned kDefaultTimeoutSeconds = 30;
inline constexpr unsigned kMaxTimeoutSeconds = 24 * 60 * 60;
// Seconds a client has for a whole request head, however it drips it
// (an idle timeout alone restarts with every byte).
inline constexpr unsigned kDefaultHeaderTimeoutSeconds = 20;
// Bytes per second a request body must keep up on average once the head is
// in, after a first header-timeout's grace; 0 turns the check off.
inline constexpr unsigned kDefaultMinBodyRate = 1024;
inline constexpr unsigned kMaxMinBodyRate = 1u << 30;
// Connections one client address may hold at once; 0: no limit. Behind a
// proxy every client shares the proxy's address, so raise it there.
inline constexpr unsigned kDefaultMaxConnectionsPerAddress = 256;
// Connections served at once; when full, the oldest connection that has not
// sent a whole request head yields to a new one.
inline constexpr unsigned kDefaultMaxConnections = 1024;
inline constexpr unsigned kMaxMaxConnections = 65536;
inline constexpr unsigned kMaxThreads = 1024;
// Longest --drain-delay: a stop must still end in a time a service manager waits.
inline constexpr unsigned kMaxDrainDelaySeconds = 3600;

// One URL path served by one extension file.
struct ExtensionMapping {
  std::string urlPath;  // begins with "/", never ends with "/"
  std::string file;     // absolute, so the loader never searches for it
};

// A parsed, numeric listen address.
struct ListenAddress {
  std::string host;    // numeric, as inet_ntop writes it ("127.0.0.1", "::1")
  std::uint16_t port;  // 0: any free port
  bool ipv6;
};

struct HostOptions {
  ListenAddress listen;
  std::string listenText;  // --listen as given (or the default), parsed into listen
  std::vector<ExtensionMapping> extensions;
  unsigned threads;
  std::size_t maxBody;
  unsigned timeoutSeconds;
  unsigned maxConnections;
  unsigned headerTimeoutSeconds = kDefaultHeaderTimeoutSeconds;
  unsigned minBodyRate = kDefaultMinBodyRate;
  unsigned maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  std::string accessLog;           // "" none, "-" standard output, else a file
  bool accessLogCombined = false;  // --access-log-format combined: Referer and User-Agent too
  bool listenGiven = false;        // --listen was on the command line (else a passed socket wins)
  bool reusePort = false;          // SO_REUSEPORT: another instance may listen on the same port
  std::string healthPath;          // "" none; else answered by the host itself
  std::string metricsPath;         // "" none; else answered by the host itself
  unsigned drainDelaySeconds = 0;  // serving on after SIGTERM, the health path failing
  std::vector<AddressRange> realIpFrom;  // proxies whose X-Forwarded-For is believed
  std::string tlsCert;                   // "" plain HTTP; else PEM chain served over TLS
  std::string tlsKey;                    // its key (PEM); given with tlsCert or not at all
  ListenAddress metricsListen{};         // where health and metrics are served instead
  bool metricsListenGiven = false;       // --metrics-listen was given
};

// What the command line asks for.
enum class Action { Run, CheckConfig, ShowHelp, ShowVersion, Fail };

struct ParseOutcome {
  Action action;
  HostOptions options;  // complete, defaults filled in, for Run and CheckConfig
  std::string error;    // one line without the program's name, when Fail
};

// Reads one flag's value into the options: "" when it took it, else why
// not, in a few words after the flag's name ("'x' is not a number ...").
using ApplyValue = std::function<std::string(HostOptions&, const std::string& value)>;

// One row of the command line: the parser, --help and the man page's check
// all read these.
struct OptionRow {
  std::string_view name;       // "--listen"
  std::string_view shortName;  // "-h", or "" for none
  std::string_view valueName;  // as --help shows the value ("ADDR:PORT"); "" for a switch
  Action action;               // Run for a setting; else what the flag asks for
  ApplyValue apply;            // reads the value, or sets the switch (with "")
  std::string help;            // what --help says of it, ranges and default included
  bool repeats = false;        // may be given several times, each adding one
};

// Every flag, in the order --help lists them.
const std::vector<OptionRow>& OptionTable();

// The flag as --help and the man page's OPTIONS list label it:
// "--listen ADDR:PORT", "-h, --help".
std::string OptionLabel(const OptionRow& row);

// Where the install put the host (the prefix's sbin) and its extension (the
// prefix's lib/tarvo-soap), as absolute paths fixed at build time.
std::string InstalledHostFolder();
std::string InstalledExtensionFolder();

// The folder the default extension is looked for in, given the folder the
// running host lives in: the installed extension folder when that is the
// installed host folder, else the host's own folder (a build tree, a copy).
std::string DefaultExtensionFolder(const std::string& hostFolder);

// Parses the arguments after the program name. defaultExtensionDir is the
// folder the default extension is looked for in (DefaultExtensionFolder);
// threadsDefault the worker count when --threads is not given. Never
// throws for bad input: a Fail outcome (a usage error) says what is wrong.
ParseOutcome ParseOptions(const std::vector<std::string>& args,
                          const std::string& defaultExtensionDir, unsigned threadsDefault);

// The settings the service's units read from its environment file
// (/etc/default/tarvo-soap) and hand to the host on its command line.
inline constexpr std::string_view kKnownSettings[] = {"ISAPIHOST_OPTIONS", "ISAPIHOST_TLS"};

// Looks through an environment (NAME=value entries, null-terminated) for a
// setting meant for the host that it does not know: a name that begins with
// "ISAPI" in any case, or one within two typed letters of a known setting.
// "" when there is none, else one line naming it.
std::string UnknownSetting(char* const* environment);

// The widest line --help prints: a terminal's.
inline constexpr std::size_t kHelpWidth = 80;

// The text --help prints, made from OptionTable and ending with a line
// break; no line is longer than kHelpWidth columns.
std::string UsageText();

// Parses "ADDR:PORT" or "[IPV6]:PORT" with a numeric address (or
// "localhost"). False with error set when it is not one.
bool ParseListenAddress(std::string_view text, ListenAddress& out, std::string& error);

// "ADDR:PORT" as a URL writes it: IPv6 addresses in brackets.
std::string FormatHostPort(const std::string& host, bool ipv6, unsigned port);

}  // namespace host
