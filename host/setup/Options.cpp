/*
 * Turns the command line into a checked HostOptions and prints the help from the same table of
 * flags. Each row of the table carries a function that reads its value; ParseOptions lets
 * cli::Parse split the arguments, runs the matching row's function on each flag, and then makes
 * the checks that need several settings at once. Errors travel as text, "" meaning success, and
 * the first one ends the parse. The table is built on first use and is constant afterwards; the
 * remaining functions work on their arguments alone.
 */
#include "host/setup/Options.h"

#include "cli/CommandLine.h"

#include <arpa/inet.h>

#include <algorithm>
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
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "30s" parses as 30 with end at
  // the "s"; comparing end with the end of the text refuses it. A sign gives an error for an
  // unsigned value, and so does a number too big for 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// "/" alone is refused, since it also ends with "/". ParseOptions relies on that last rule: it
// appends "/" to an extension's path to find what lies below it.
bool ValidUrlPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  // Read as unsigned char, bytes from 0x80 up (UTF-8 letters) compare above the blank and pass; as
  // a signed char they would be negative and be refused as control characters.
  for (unsigned char c : path) {
    if (c <= ' ' || c == 0x7f || c == '?' || c == '#') return false;
  }
  return true;
}

constexpr std::string_view kUrlPathRule =
    "is not a URL path (it begins with '/', does not end with '/' and holds no blank, '?' or "
    "'#')";

// A row for a decimal flag within [low, high] into field: the parser's
// check and the range --help shows come from the same numbers. what names
// the value in the error ("a number of seconds").
template <class Field>
OptionRow NumberRow(std::string_view name, std::string_view valueName, Field HostOptions::*field,
                    std::uint64_t low, std::uint64_t high, std::string_view what,
                    const std::string& help, const std::string& byDefault) {
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  // Everything is captured by value because the row outlives this call. The cast to Field does not
  // check, so high must fit the field's type. For --timeout 0 the text is "'0' is not a number of
  // seconds from 1 to 86400", and ParseOptions puts the flag's name in front.
  ApplyValue apply = [=](HostOptions& o, const std::string& value) -> std::string {
    auto n = ParseNumber(value, low, high);
    if (!n) return "'" + value + "' is not " + std::string(what) + " from " + range;
    o.*field = static_cast<Field>(*n);
    return {};
  };
  return {name,
          "",
          valueName,
          Action::Run,
          std::move(apply),
          help + " (" + range + "; default " + byDefault + ")"};
}

// An empty value fails the check, so an empty field keeps meaning that the flag was not given.
ApplyValue UrlPath(std::string HostOptions::*field) {
  return [=](HostOptions& o, const std::string& value) -> std::string {
    if (!ValidUrlPath(value)) return "'" + value + "' " + std::string(kUrlPathRule);
    o.*field = value;
    return {};
  };
}

std::string ApplyExtension(HostOptions& o, const std::string& value) {
  // The first "=" splits, so the file name may hold more of them but the URL path none:
  // "/a=lib=1.so" maps "/a" to "lib=1.so". With nothing before the "=", the path is empty and
  // ValidUrlPath refuses it.
  auto eq = value.find('=');
  if (eq == std::string::npos || eq + 1 == value.size()) {
    return "expected URLPATH=FILE, got '" + value + "'";
  }
  std::string path = value.substr(0, eq);
  if (!ValidUrlPath(path)) return "'" + path + "' " + std::string(kUrlPathRule);
  // Only an identical path is a duplicate; "/a" and "/a/b" may both be mapped.
  for (const auto& mapping : o.extensions) {
    if (mapping.urlPath == path) return "'" + path + "' is given twice";
  }
  std::error_code ec;
  // A relative name is resolved against the folder the host was started in, so "./x.so" given in
  // /srv becomes "/srv/x.so". Neither this nor lexically_normal asks whether the file exists; a
  // missing one shows when the extension is loaded.
  auto file = std::filesystem::absolute(value.substr(eq + 1), ec);
  if (ec) return "cannot resolve '" + value.substr(eq + 1) + "'";
  o.extensions.push_back({path, file.lexically_normal().string()});
  return {};
}

std::string ApplyRealIpFrom(HostOptions& o, const std::string& value) {
  auto range = ParseAddressRange(value);
  if (!range) return "'" + value + "' is not a numeric address or ADDR/BITS range";
  o.realIpFrom.push_back(*range);
  return {};
}

// Stores the name without opening the file. Refusing "" matters to ParseOptions, which takes an
// empty tlsCert or tlsKey as a flag that was not given.
ApplyValue FileName(std::string HostOptions::*field) {
  return [field](HostOptions& o, const std::string& value) {
    if (value.empty()) return std::string("expected a file name");
    o.*field = value;
    return std::string();
  };
}

std::string ApplyMetricsListen(HostOptions& o, const std::string& value) {
  std::string error;
  // Unlike --listen, this address is parsed at once, as it has no default to fall back on. Cutting
  // after the first ": " relies on every error of ParseListenAddress starting with "--listen: ";
  // ParseOptions then adds this flag's own name.
  if (!ParseListenAddress(value, o.metricsListen, error)) {
    // The reason without the "--listen: " the parser puts in front.
    return error.substr(error.find(": ") + 2);
  }
  o.metricsListenGiven = true;
  return {};
}

// The order of the rows is the order of the help. Rows with Action::Run are settings and appear in
// the synopsis; the others ask for something else and are written out there by hand. A setting
// that does not repeat overwrites its field, so the last value applied stands.
std::vector<OptionRow> MakeTable() {
  const auto n = [](auto value) { return std::to_string(value); };
  // ParseOptions calls apply for --check-config too, and calling an empty std::function throws, so
  // flags without an effect on the options still get a function.
  const ApplyValue none = [](HostOptions&, const std::string&) { return std::string(); };
  // The listen address is checked once all flags are read, with the
  // default when none is given.
  const ApplyValue listen = [](HostOptions& o, const std::string& value) {
    o.listenText = value;
    o.listenGiven = true;
    return std::string();
  };
  return {
      {"--listen", "", "ADDR:PORT", Action::Run, listen,
       "numeric address and port; port 0 takes a free one (default " + std::string(kDefaultListen) +
           ")"},
      {"--extension", "", "URLPATH=FILE", Action::Run, &ApplyExtension,
       "serve FILE at URLPATH and below it; may repeat (default " +
           std::string(kDefaultExtensionFile) + " at " + std::string(kDefaultExtensionPath) +
           ", from " + InstalledExtensionFolder() + ", or beside an isapihost run from elsewhere)",
       true},
      NumberRow("--threads", "N", &HostOptions::threads, 1, kMaxThreads, "a number",
                "worker threads", "one per usable core"),
      NumberRow("--max-body", "BYTES", &HostOptions::maxBody, 0, kMaxMaxBody, "a byte count",
                "largest request body; more is answered 413", n(kDefaultMaxBody)),
      NumberRow("--timeout", "SECONDS", &HostOptions::timeoutSeconds, 1, kMaxTimeoutSeconds,
                "a number of seconds", "idle connection timeout", n(kDefaultTimeoutSeconds)),
      NumberRow("--header-timeout", "SECONDS", &HostOptions::headerTimeoutSeconds, 1,
                kMaxTimeoutSeconds, "a number of seconds", "time for a whole request head",
                n(kDefaultHeaderTimeoutSeconds)),
      NumberRow("--min-body-rate", "BYTES", &HostOptions::minBodyRate, 0, kMaxMinBodyRate,
                "a byte count", "bytes per second a body must keep up, 0 for any",
                n(kDefaultMinBodyRate)),
      NumberRow(
          "--max-connections", "N", &HostOptions::maxConnections, 1, kMaxMaxConnections, "a number",
          "connections served at once; when full, the oldest one without a whole request head yields",
          n(kDefaultMaxConnections)),
      NumberRow("--max-connections-per-address", "N", &HostOptions::maxConnectionsPerAddress, 0,
                kMaxMaxConnections, "a number",
                "connections one client address may hold, 0 for any; raise it behind a proxy",
                n(kDefaultMaxConnectionsPerAddress)),
      {"--access-log", "", "FILE|-", Action::Run,
       [](HostOptions& o, const std::string& value) {
         // An empty accessLog means no log at all, so an empty value is refused instead of
         // silently turning the log off.
         if (value.empty()) return std::string("expected a file name or '-'");
         o.accessLog = value;
         return std::string();
       },
       "Common Log Format lines to FILE or standard output; SIGHUP or SIGUSR1 opens FILE anew "
       "(after a rename)"},
      {"--reuse-port", "", "", Action::Run,
       [](HostOptions& o, const std::string&) {
         o.reusePort = true;
         return std::string();
       },
       "share the port with another instance (SO_REUSEPORT), for a hand-over without refused "
       "connections"},
      {"--real-ip-from", "", "ADDR[/BITS]", Action::Run, &ApplyRealIpFrom,
       "a trusted proxy: for its requests the access log shows the client from X-Forwarded-For, "
       "and X-Forwarded-Proto: https sets HTTPS=on; may repeat",
       true},
      {"--health", "", "URLPATH", Action::Run, UrlPath(&HostOptions::healthPath),
       "answer 200 \"ok\" at URLPATH, 503 once a stop began"},
      {"--metrics", "", "URLPATH", Action::Run, UrlPath(&HostOptions::metricsPath),
       "Prometheus text metrics at URLPATH"},
      {"--metrics-listen", "", "ADDR:PORT", Action::Run, &ApplyMetricsListen,
       "serve the health and metrics paths on this address only, not on the service's port"},
      {"--tls-cert", "", "FILE", Action::Run, FileName(&HostOptions::tlsCert),
       "serve HTTPS (TLS 1.2 and 1.3) with this PEM certificate chain; SIGHUP loads it anew"},
      {"--tls-key", "", "FILE", Action::Run, FileName(&HostOptions::tlsKey),
       "the certificate's private key (PEM)"},
      NumberRow("--drain-delay", "SECONDS", &HostOptions::drainDelaySeconds, 0,
                kMaxDrainDelaySeconds, "a number of seconds",
                "on SIGTERM keep serving this long with the health path failing, then stop", "0"),
      {"--check-config", "", "", Action::CheckConfig, none,
       "check the options, load and unload the extensions, print one line and exit 0 (1 when "
       "a start would fail); binds no port"},
      {"--help", "-h", "", Action::ShowHelp, none, "this text"},
      {"--version", "-V", "", Action::ShowVersion, none, "the version"},
  };
}

// Appends words to out, separated by blanks, in lines of at most
// kHelpWidth columns continued at column indent; column is where out ends.
void Wrap(std::string& out, std::size_t column, std::size_t indent,
          const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    // column > indent means the line already holds a word. A word wider than the whole line
    // therefore goes out as it is, without an empty line before it. The 1 is the blank in between:
    // at column 70 a word of 9 ends at 80 and stays, one of 10 would reach 81 and moves down.
    if (column > indent && column + 1 + word.size() > kHelpWidth) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    // find gives npos for the last word, which min turns into the end of the text. Runs of blanks
    // yield no empty words, because a piece is kept only when end is past at.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace

// Splits host from port, checks the port, then lets inet_pton judge the address. out is written
// only on success, so after a false the caller's old value is still there.
bool ParseListenAddress(std::string_view text, ListenAddress& out, std::string& error) {
  std::string_view host;
  std::string_view port;
  bool ipv6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The length is tested before text[close + 1] is read, as the "]" may be the last character.
    // For "[::1]:8080" close is 4, host becomes "::1" and port "8080".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "--listen: expected [IPV6]:PORT, got '" + std::string(text) + "'";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    ipv6 = true;
  } else {
    // The last colon splits, so an IPv6 address without brackets, such as "::1:8080", leaves "::1"
    // as the host and is then refused as not being IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = "--listen: expected ADDR:PORT, got '" + std::string(text) + "'";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // An empty port fails here as well, and the bound of 65535 keeps the cast to 16 bits below from
  // losing anything.
  auto portNumber = ParseNumber(port, 0, 65535);
  if (!portNumber) {
    error = "--listen: '" + std::string(port) + "' is not a port number (0 to 65535)";
    return false;
  }
  // "localhost" is replaced, not looked up, and only outside brackets. The copy into a std::string
  // is needed because inet_pton wants a terminated text, which a view into the middle of the
  // argument is not.
  std::string hostText(host == "localhost" && !ipv6 ? std::string_view("127.0.0.1") : host);
  unsigned char binary[sizeof(in6_addr)];
  char canonical[INET6_ADDRSTRLEN];
  int family = ipv6 ? AF_INET6 : AF_INET;
  // Converting to binary and back gives each address one spelling: "0:0:0:0:0:0:0:1" becomes
  // "::1". The buffer has the size of the IPv6 form, which also holds the shorter IPv4 one.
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
  // weakly_canonical resolves symlinks in the part of the path that exists and accepts a rest that
  // does not, so a missing install folder is no error. When it does fail, the host's own folder is
  // the answer.
  auto installed = std::filesystem::weakly_canonical(InstalledHostFolder(), ec);
  if (ec) return hostFolder;
  auto own = std::filesystem::path(hostFolder).lexically_normal();
  // lexically_normal keeps a trailing "/", and a path with one never equals the same path without:
  // "/usr/sbin/" has no file name, and its parent path is "/usr/sbin".
  if (!own.has_filename()) own = own.parent_path();  // a trailing "/"
  return own == installed ? InstalledExtensionFolder() : hostFolder;
}

std::string FormatHostPort(const std::string& host, bool ipv6, unsigned port) {
  std::string text = ipv6 ? "[" + host + "]" : host;
  return text + ":" + std::to_string(port);
}

const std::vector<OptionRow>& OptionTable() {
  // Built once, on the first call, and kept until the process ends, so references to its rows stay
  // valid. Initialising a function's static is thread-safe.
  static const std::vector<OptionRow> table = MakeTable();
  return table;
}

namespace {

// "--listen ADDR:PORT".
std::string NameAndValue(const OptionRow& row) {
  std::string text(row.name);
  if (!row.valueName.empty()) text.append(" ").append(row.valueName);
  return text;
}

}  // namespace

std::string OptionLabel(const OptionRow& row) {
  std::string label;
  if (!row.shortName.empty()) label.append(row.shortName).append(", ");
  return label.append(NameAndValue(row));
}

ParseOutcome ParseOptions(const std::vector<std::string>& args,
                          const std::string& defaultExtensionDir, unsigned threadsDefault) {
  ParseOutcome outcome{Action::Run, {}, {}};
  // Returns a copy of the outcome with the options as far as they were read; after Fail only the
  // error is meant to be used.
  auto fail = [&outcome](std::string message) {
    outcome.action = Action::Fail;
    outcome.error = std::move(message);
    return outcome;
  };
  HostOptions& o = outcome.options;
  // These fields have no default in HostOptions and would otherwise be empty or 0. A
  // threadsDefault of 0 becomes 1, the least that --threads accepts.
  o.listenText = kDefaultListen;
  o.threads = threadsDefault == 0 ? 1 : threadsDefault;
  o.maxBody = kDefaultMaxBody;
  o.timeoutSeconds = kDefaultTimeoutSeconds;
  o.maxConnections = kDefaultMaxConnections;

  const std::vector<OptionRow>& table = OptionTable();
  std::vector<cli::Flag> flags;
  // One flag per row, in the table's order, because word.row is used below as an index into the
  // table. shortName[1] is the letter after the dash, "h" of "-h".
  for (const OptionRow& row : table) {
    flags.push_back(
        {row.name, row.shortName.empty() ? '\0' : row.shortName[1], !row.valueName.empty()});
  }
  // Short flags are switches: "-h=1" is no flag at all.
  for (const cli::Word& word : cli::Parse(args, flags)) {
    using Kind = cli::Word::Kind;
    switch (word.kind) {
      case Kind::kOperand: return fail("unexpected argument '" + word.text + "'");
      case Kind::kUnknown: return fail("unknown option '" + word.text + "'");
      case Kind::kValueRefused: return fail(word.given + " takes no value");
      case Kind::kValueMissing: return fail(word.given + " needs a value");
      case Kind::kFlag: break;
    }
    const OptionRow& row = table[word.row];
    // Help and version end the parse at once: flags after them are not applied and the checks
    // across settings below are skipped, so --help works beside an incomplete set of options.
    if (row.action == Action::ShowHelp || row.action == Action::ShowVersion) {
      outcome.action = row.action;
      return outcome;
    }
    // No return here, since --check-config needs the other flags read and checked as for a start.
    // A later error still turns the action into Fail.
    if (row.action == Action::CheckConfig) outcome.action = Action::CheckConfig;
    if (std::string error = row.apply(o, word.text); !error.empty()) {
      return fail(std::string(row.name) + ": " + error);
    }
  }

  std::string error;
  // Only the last --listen text is parsed, or the default when there was none. The message already
  // names the flag, so it is passed on unchanged.
  if (!ParseListenAddress(o.listenText, o.listen, error)) return fail(error);
  // A single --extension is enough to drop the default one. The file is not made absolute here, so
  // defaultExtensionDir has to be absolute for the mapping to keep its rule.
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
      // rfind with position 0 tests for a prefix. The added "/" makes it end at a whole path
      // segment: with an extension at "/app", "/app/health" is refused and "/apple" is not. An
      // extension below the host's own path, such as "/health/x" under "/health", is allowed.
      if (path == mapping.urlPath || path.rfind(mapping.urlPath + "/", 0) == 0) {
        return fail(std::string(flag) + ": '" + path + "' is served by the extension at '" +
                    mapping.urlPath + "'");
      }
    }
  }
  // Two unset paths are equal too, hence the test for empty first.
  if (!o.healthPath.empty() && o.healthPath == o.metricsPath) {
    return fail("--health and --metrics: both are '" + o.healthPath + "'");
  }
  // The two differ only when exactly one of the flags was given; the message then names the one
  // that is missing.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return fail(o.tlsCert.empty() ? "--tls-key needs --tls-cert" : "--tls-cert needs --tls-key");
  }
  // Without either path the extra listener would have nothing to serve.
  if (o.metricsListenGiven && o.healthPath.empty() && o.metricsPath.empty()) {
    return fail("--metrics-listen needs --metrics or --health");
  }
  return outcome;
}

std::string UsageText() {
  // The synopsis: every setting in brackets, then the other forms.
  std::vector<std::string> items;
  for (const OptionRow& row : OptionTable()) {
    if (row.action != Action::Run) continue;
    // An item such as "[--listen ADDR:PORT]" goes to Wrap as one word, so a line never breaks
    // between a flag and its value.
    std::string item = "[";
    item.append(NameAndValue(row)).append(row.repeats ? "]..." : "]");
    items.push_back(std::move(item));
  }
  const std::string lead = "usage: isapihost ";
  std::string out = lead;
  Wrap(out, lead.size(), lead.size(), items);
  out += "\n";
  out += "       isapihost --check-config [OPTION]...\n";
  out += "       isapihost -h | --help | -V | --version\n\n";
  out +=
      "Serves extensions (shared libraries exporting GetExtensionVersion,\n"
      "HttpExtensionProc and TerminateExtension) over HTTP/1.1.\n\n";
  // Each flag's label at column 2, its help at column 28 (or on the next
  // line when the label is longer).
  constexpr std::size_t kHelpColumn = 28;
  for (const OptionRow& row : OptionTable()) {
    const std::string label = "  " + OptionLabel(row);
    out += label;
    // A label of up to 26 columns shares the line with its help, at least two blanks apart: "
    // --threads N" takes 13 and is followed by 15 blanks. The 33 columns of "
    // --max-connections-per-address N" get a line of their own, and the help starts below at
    // column 28.
    if (label.size() + 2 > kHelpColumn) out += "\n";
    out +=
        std::string(label.size() + 2 > kHelpColumn ? kHelpColumn : kHelpColumn - label.size(), ' ');
    Wrap(out, kHelpColumn, kHelpColumn, Words(row.help));
    out += "\n";
  }
  // This text does not pass through Wrap, so its lines have to be kept within kHelpWidth by hand.
  out +=
      "\n"
      "SIGINT or SIGTERM stops the host gracefully: it stops accepting, answers every\n"
      "request it has received (with \"Connection: close\") and exits 0. SIGHUP reopens\n"
      "the access log and loads the TLS files anew; changed options take a restart.\n"
      "\n"
      "Under systemd: with Type=notify it reports READY=1 once serving and STOPPING=1\n"
      "when a stop begins; with socket activation (LISTEN_FDS) it serves on every\n"
      "passed socket (--listen is then refused). Errors after start-up go to\n"
      "standard error, one line each, with syslog priorities when that is the\n"
      "journal; lines about clients are held to one a second.\n"
      "\n"
      "Exit status: 0 after a stop by signal, 64 for unusable options, 1 when the\n"
      "start fails (a busy port, an extension that does not load).\n";
  return out;
}

}  // namespace host
