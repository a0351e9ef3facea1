#include "host/Options.h"

#include <arpa/inet.h>

#include <charconv>
#include <filesystem>
#include <optional>

namespace host {
namespace {

// A decimal number without sign or blanks, within [low, high].
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t low,
                                         std::uint64_t high) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars into an unsigned type takes no sign and no leading blank, and reports overflow in
  // ec. Comparing end with the end of the text refuses whatever follows the digits, so "80x" fails
  // though 80 was read.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// "/" alone is refused, as it ends with "/". The bytes are looked at as unsigned, so those from
// 0x80 up pass; where char is signed they would be negative and fall under c <= ' '.
bool ValidUrlPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  for (unsigned char c : path) {
    if (c <= ' ' || c == 0x7f || c == '?' || c == '#') return false;
  }
  return true;
}

struct Parser {
  const std::vector<std::string>& args;
  std::size_t next = 0;
  ParseOutcome outcome{Action::Run, {}, {}};

  ParseOutcome Fail(std::string message) {
    outcome.action = Action::Fail;
    outcome.error = std::move(message);
    return outcome;
  }
};

}  // namespace

// out is written only on success. The brackets decide the family: without them the text is read as
// IPv4, so "::1:80" splits at its last colon and "::1" is then refused.
bool ParseListenAddress(std::string_view text, ListenAddress& out, std::string& error) {
  std::string_view host;
  std::string_view port;
  bool ipv6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before text[close + 1] is read, so "[::1]" without a port is refused
    // here. For "[::1]:80", close is 4, host is "::1" and port is "80".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "--listen: expected [IPV6]:PORT, got '" + std::string(text) + "'";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    ipv6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = "--listen: expected ADDR:PORT, got '" + std::string(text) + "'";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto portNumber = ParseNumber(port, 0, 65535);
  if (!portNumber) {
    error = "--listen: '" + std::string(port) + "' is not a port number (0 to 65535)";
    return false;
  }
  std::string hostText(host == "localhost" && !ipv6 ? std::string_view("127.0.0.1") : host);
  unsigned char binary[sizeof(in6_addr)];
  char canonical[INET6_ADDRSTRLEN];
  int family = ipv6 ? AF_INET6 : AF_INET;
  // Going to binary and back gives one spelling per address: "0:0:0:0:0:0:0:1" comes out as "::1".
  if (inet_pton(family, hostText.c_str(), binary) != 1 ||
      inet_ntop(family, binary, canonical, sizeof canonical) == nullptr) {
    error = "--listen: '" + std::string(host) + "' is not a numeric " + (ipv6 ? "IPv6" : "IPv4") +
            " address";
    return false;
  }
  out = ListenAddress{canonical, static_cast<std::uint16_t>(*portNumber), ipv6};
  return true;
}

std::string InstalledHostFolder() { return TARVO_INSTALLED_HOST_DIR; }

std::string InstalledExtensionFolder() { return TARVO_INSTALLED_EXTENSION_DIR; }

std::string DefaultExtensionFolder(const std::string& hostFolder) {
  // Compared as the kernel names the running program: no symlinks, no "..".
  std::error_code ec;
  auto installed = std::filesystem::weakly_canonical(InstalledHostFolder(), ec);
  if (ec) return hostFolder;
  // hostFolder is only tidied as text, so it has to come with its symlinks resolved, or an
  // installed host is not recognized.
  auto own = std::filesystem::path(hostFolder).lexically_normal();
  if (!own.has_filename()) own = own.parent_path();  // a trailing "/"
  return own == installed ? InstalledExtensionFolder() : hostFolder;
}

// Brackets keep the port apart from the colons of IPv6: "::1" with port 80 gives "[::1]:80", the
// form ParseListenAddress reads.
std::string FormatHostPort(const std::string& host, bool ipv6, unsigned port) {
  std::string text = ipv6 ? "[" + host + "]" : host;
  return text + ":" + std::to_string(port);
}

ParseOutcome ParseOptions(const std::vector<std::string>& args,
                          const std::string& defaultExtensionDir, unsigned threadsDefault) {
  Parser p{args};
  HostOptions& o = p.outcome.options;
  std::string listen(kDefaultListen);
  o.threads = threadsDefault == 0 ? 1 : threadsDefault;
  o.maxBody = kDefaultMaxBody;
  o.timeoutSeconds = kDefaultTimeoutSeconds;
  o.maxConnections = kDefaultMaxConnections;

  while (p.next < args.size()) {
    std::string arg = args[p.next++];
    if (arg == "--help" || arg == "-h") {
      p.outcome.action = Action::ShowHelp;
      return p.outcome;
    }
    if (arg == "--version") {
      p.outcome.action = Action::ShowVersion;
      return p.outcome;
    }
    if (arg.rfind("--", 0) != 0) {
      return p.Fail("unexpected argument '" + arg + "' (see --help)");
    }
    // Both "--flag value" and "--flag=value".
    std::optional<std::string> inlineValue;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    if (arg == "--reuse-port") {
      if (inlineValue) return p.Fail("--reuse-port takes no value");
      o.reusePort = true;
      continue;
    }
    static const char* const kFlags[] = {"--listen",        "--extension",
                                         "--threads",       "--max-body",
                                         "--timeout",       "--max-connections",
                                         "--access-log",    "--health",
                                         "--metrics",       "--drain-delay",
                                         "--real-ip-from",  "--header-timeout",
                                         "--min-body-rate", "--max-connections-per-address",
                                         "--tls-cert",      "--tls-key",
                                         "--metrics-listen"};
    bool known = false;
    for (const char* flag : kFlags) known = known || arg == flag;
    if (!known) return p.Fail("unknown option '" + arg + "' (see --help)");
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (p.next < args.size()) {
      value = args[p.next++];
    } else {
      return p.Fail(arg + " needs a value (see --help)");
    }

    if (arg == "--listen") {
      listen = value;
      o.listenGiven = true;
    } else if (arg == "--extension") {
      auto eq = value.find('=');
      if (eq == std::string::npos || eq + 1 == value.size()) {
        return p.Fail("--extension: expected URLPATH=FILE, got '" + value + "'");
      }
      std::string path = value.substr(0, eq);
      if (!ValidUrlPath(path)) {
        return p.Fail("--extension: '" + path +
                      "' is not a URL path (it begins with '/', does not end with '/' and "
                      "holds no blank, '?' or '#')");
      }
      for (const auto& mapping : o.extensions) {
        if (mapping.urlPath == path) return p.Fail("--extension: '" + path + "' is given twice");
      }
      std::error_code ec;
      auto file = std::filesystem::absolute(value.substr(eq + 1), ec);
      if (ec) return p.Fail("--extension: cannot resolve '" + value.substr(eq + 1) + "'");
      o.extensions.push_back({path, file.lexically_normal().string()});
    } else if (arg == "--threads") {
      auto n = ParseNumber(value, 1, kMaxThreads);
      if (!n)
        return p.Fail("--threads: '" + value + "' is not a number from 1 to " +
                      std::to_string(kMaxThreads));
      o.threads = static_cast<unsigned>(*n);
    } else if (arg == "--max-body") {
      auto n = ParseNumber(value, 0, kMaxMaxBody);
      if (!n)
        return p.Fail("--max-body: '" + value + "' is not a byte count from 0 to " +
                      std::to_string(kMaxMaxBody));
      o.maxBody = static_cast<std::size_t>(*n);
    } else if (arg == "--timeout") {
      auto n = ParseNumber(value, 1, kMaxTimeoutSeconds);
      if (!n)
        return p.Fail("--timeout: '" + value + "' is not a number of seconds from 1 to " +
                      std::to_string(kMaxTimeoutSeconds));
      o.timeoutSeconds = static_cast<unsigned>(*n);
    } else if (arg == "--header-timeout") {
      auto n = ParseNumber(value, 1, kMaxTimeoutSeconds);
      if (!n)
        return p.Fail("--header-timeout: '" + value + "' is not a number of seconds from 1 to " +
                      std::to_string(kMaxTimeoutSeconds));
      o.headerTimeoutSeconds = static_cast<unsigned>(*n);
    } else if (arg == "--min-body-rate") {
      auto n = ParseNumber(value, 0, kMaxMinBodyRate);
      if (!n)
        return p.Fail("--min-body-rate: '" + value + "' is not a byte count from 0 to " +
                      std::to_string(kMaxMinBodyRate));
      o.minBodyRate = static_cast<unsigned>(*n);
    } else if (arg == "--max-connections-per-address") {
      auto n = ParseNumber(value, 0, kMaxMaxConnections);
      if (!n)
        return p.Fail("--max-connections-per-address: '" + value + "' is not a number from 0 to " +
                      std::to_string(kMaxMaxConnections));
      o.maxConnectionsPerAddress = static_cast<unsigned>(*n);
    } else if (arg == "--max-connections") {
      auto n = ParseNumber(value, 1, kMaxMaxConnections);
      if (!n)
        return p.Fail("--max-connections: '" + value + "' is not a number from 1 to " +
                      std::to_string(kMaxMaxConnections));
      o.maxConnections = static_cast<unsigned>(*n);
    } else if (arg == "--access-log") {
      if (value.empty()) return p.Fail("--access-log: expected a file name or '-'");
      o.accessLog = value;
    } else if (arg == "--health" || arg == "--metrics") {
      if (!ValidUrlPath(value)) {
        return p.Fail(arg + ": '" + value +
                      "' is not a URL path (it begins with '/', does not end with '/' and "
                      "holds no blank, '?' or '#')");
      }
      (arg == "--health" ? o.healthPath : o.metricsPath) = value;
    } else if (arg == "--drain-delay") {
      auto n = ParseNumber(value, 0, kMaxDrainDelaySeconds);
      if (!n)
        return p.Fail("--drain-delay: '" + value + "' is not a number of seconds from 0 to " +
                      std::to_string(kMaxDrainDelaySeconds));
      o.drainDelaySeconds = static_cast<unsigned>(*n);
    } else if (arg == "--tls-cert" || arg == "--tls-key") {
      if (value.empty()) return p.Fail(arg + ": expected a file name");
      (arg == "--tls-cert" ? o.tlsCert : o.tlsKey) = value;
    } else if (arg == "--metrics-listen") {
      std::string error;
      if (!ParseListenAddress(value, o.metricsListen, error)) {
        return p.Fail("--metrics-listen" + error.substr(error.find(':')));
      }
      o.metricsListenGiven = true;
    } else if (arg == "--real-ip-from") {
      auto range = ParseAddressRange(value);
      if (!range) {
        return p.Fail("--real-ip-from: '" + value +
                      "' is not a numeric address or ADDR/BITS range");
      }
      o.realIpFrom.push_back(*range);
    }
  }

  std::string error;
  if (!ParseListenAddress(listen, o.listen, error)) return p.Fail(error);
  if (o.extensions.empty()) {
    auto file = std::filesystem::path(defaultExtensionDir) / std::string(kDefaultExtensionFile);
    o.extensions.push_back({std::string(kDefaultExtensionPath), file.lexically_normal().string()});
  }
  // The host's own paths are looked at before the extensions': one that an
  // extension serves (or serves below) would take its requests away.
  using OwnPath = std::pair<const char*, const std::string&>;
  for (const auto& [flag, path] :
       {OwnPath{"--health", o.healthPath}, OwnPath{"--metrics", o.metricsPath}}) {
    if (path.empty()) continue;
    for (const auto& mapping : o.extensions) {
      if (path == mapping.urlPath || path.rfind(mapping.urlPath + "/", 0) == 0) {
        return p.Fail(std::string(flag) + ": '" + path + "' is served by the extension at '" +
                      mapping.urlPath + "'");
      }
    }
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return p.Fail(o.tlsCert.empty() ? "--tls-key needs --tls-cert" : "--tls-cert needs --tls-key");
  }
  if (o.metricsListenGiven && o.healthPath.empty() && o.metricsPath.empty()) {
    return p.Fail("--metrics-listen needs --metrics or --health");
  }
  if (!o.healthPath.empty() && o.healthPath == o.metricsPath) {
    return p.Fail("--health and --metrics: both are '" + o.healthPath + "'");
  }
  return p.outcome;
}

std::string UsageText() {
  return "usage: isapihost [--listen ADDR:PORT] [--extension URLPATH=FILE]... [--threads N]\n"
         "                 [--max-body BYTES] [--timeout SECONDS] [--max-connections N]\n"
         "                 [--header-timeout SECONDS] [--min-body-rate BYTES]\n"
         "                 [--max-connections-per-address N]\n"
         "                 [--access-log FILE|-] [--reuse-port] [--health URLPATH]\n"
         "                 [--metrics URLPATH] [--metrics-listen ADDR:PORT]\n"
         "                 [--drain-delay SECONDS] [--real-ip-from ADDR[/BITS]]...\n"
         "                 [--tls-cert FILE --tls-key FILE] [--help] [--version]\n"
         "\n"
         "Serves extensions (shared libraries exporting GetExtensionVersion,\n"
         "HttpExtensionProc and TerminateExtension) over HTTP/1.1.\n"
         "\n"
         "  --listen ADDR:PORT        numeric address and port; port 0 takes a free one\n"
         "                            (default 127.0.0.1:8080)\n"
         "  --extension URLPATH=FILE  serve FILE at URLPATH and below it; may repeat\n"
         "                            (default " +
         std::string(kDefaultExtensionPath) + "=" + std::string(kDefaultExtensionFile) +
         "\n"
         "                            in " +
         InstalledExtensionFolder() +
         ",\n"
         "                            or beside an isapihost run from elsewhere)\n"
         "  --threads N               worker threads (default: one per core)\n"
         "  --max-body BYTES          largest request body; more is answered 413\n"
         "                            (default " +
         std::to_string(kDefaultMaxBody) +
         ")\n"
         "  --timeout SECONDS         idle connection timeout (default " +
         std::to_string(kDefaultTimeoutSeconds) +
         ")\n"
         "  --header-timeout SECONDS  time for a whole request head (default " +
         std::to_string(kDefaultHeaderTimeoutSeconds) +
         ")\n"
         "  --min-body-rate BYTES     bytes per second a body must keep up, 0 for any\n"
         "                            (default " +
         std::to_string(kDefaultMinBodyRate) +
         ")\n"
         "  --max-connections N       connections served at once; when full, the oldest\n"
         "                            one without a whole request head yields (default " +
         std::to_string(kDefaultMaxConnections) +
         ")\n"
         "  --max-connections-per-address N\n"
         "                            connections one client address may hold, 0 for\n"
         "                            any; raise it behind a proxy (default " +
         std::to_string(kDefaultMaxConnectionsPerAddress) +
         ")\n"
         "  --access-log FILE|-       Common Log Format lines to FILE or standard output;\n"
         "                            SIGHUP or SIGUSR1 opens FILE anew (after a rename)\n"
         "  --reuse-port              share the port with another instance (SO_REUSEPORT),\n"
         "                            for a hand-over without refused connections\n"
         "  --health URLPATH          answer 200 \"ok\" at URLPATH, 503 once a stop began\n"
         "  --metrics URLPATH         Prometheus text metrics at URLPATH\n"
         "  --metrics-listen ADDR:PORT  serve the health and metrics paths here only,\n"
         "                            not on the service's port\n"
         "  --drain-delay SECONDS     on SIGTERM keep serving this long with the health\n"
         "                            path failing, then stop (default 0)\n"
         "  --real-ip-from ADDR[/BITS]  a trusted proxy: for its requests the access log\n"
         "                            shows the client from X-Forwarded-For, and\n"
         "                            X-Forwarded-Proto: https sets HTTPS=on; may repeat\n"
         "  --tls-cert FILE           serve HTTPS (TLS 1.2 and 1.3) with this PEM\n"
         "                            certificate chain; SIGHUP loads it anew\n"
         "  --tls-key FILE            the certificate's private key (PEM)\n"
         "  --help                    this text\n"
         "  --version                 the version\n"
         "\n"
         "SIGINT or SIGTERM stops the host gracefully: it stops accepting, answers every\n"
         "request it has received (with \"Connection: close\") and exits 0.\n"
         "\n"
         "Under systemd: with Type=notify it reports READY=1 once serving and STOPPING=1\n"
         "when a stop begins; with socket activation (LISTEN_FDS) it serves on every\n"
         "passed socket (--listen is then refused). Errors after start-up go to\n"
         "standard error, one line each, with syslog priorities when that is the\n"
         "journal; lines about clients are held to one a second.\n";
}

}  // namespace host
