/*
 * Runs the host's command-line code on argument lists held in memory and checks the action, the
 * option values or the error text that comes back. The parser gets the arguments, the host's
 * folder and a core count as plain parameters, so most expected values can be written out as
 * constants. Two further tests look at what surrounds parsing: the canonical form of listen
 * addresses and the choice of the default extension folder. The last tests take OptionTable() as
 * the reference and hold the usage text and the man page against it, so a changed row must be
 * changed in the man page too.
 */
#include "host/setup/Options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace host {
namespace {

// One row of the Actions table. The name only labels a failure, and errorPart is left empty
// wherever the action is not Fail, because it is not read there.
struct OptionCase {
  const char* name;
  // The arguments start with the first flag; the program's own name is not among them.
  std::vector<std::string> args;
  Action action;
  const char* errorPart;  // for Fail: a piece the line must hold
};

// The exit codes of these actions are checked end to end, on the real program.
TEST(OptionsTest, Actions) {
  // Many numeric rows sit one past a limit: port 65536, 1025 threads, /33 for IPv4, /129 for IPv6.
  // Others pin down rules between flags. "--check-config --threads 0" must fail, so a check still
  // reads the flags after it. "--metrics /x/m" stands before the extension at "/x" and still
  // clashes, so the order of flags does not matter. "/xy" is free beside "/x", so paths are
  // matched by whole segments and not by leading characters.
  const OptionCase cases[] = {
      {"no flags", {}, Action::Run, ""},
      {"help", {"--help"}, Action::ShowHelp, ""},
      {"help after good flags", {"--threads", "2", "--help"}, Action::ShowHelp, ""},
      {"version", {"--version"}, Action::ShowVersion, ""},
      {"short help", {"-h"}, Action::ShowHelp, ""},
      {"short version", {"-V"}, Action::ShowVersion, ""},
      {"help with a value", {"--help=1"}, Action::Fail, "--help takes no value"},
      {"check", {"--check-config"}, Action::CheckConfig, ""},
      {"check after flags", {"--threads", "2", "--check-config"}, Action::CheckConfig, ""},
      {"check of bad flags", {"--check-config", "--threads", "0"}, Action::Fail, "--threads: '0'"},
      {"check of a typo", {"--check-config", "--metric", "/m"}, Action::Fail, "'--metric'"},
      {"unknown short flag", {"-v"}, Action::Fail, "unknown option '-v'"},
      {"short flags take no inline value", {"-h=1"}, Action::Fail, "unknown option '-h=1'"},
      {"unknown flag", {"--verbose"}, Action::Fail, "unknown option '--verbose'"},
      {"positional argument", {"Ext.so"}, Action::Fail, "unexpected argument 'Ext.so'"},
      {"missing value", {"--threads"}, Action::Fail, "--threads needs a value"},
      {"listen without port", {"--listen", "127.0.0.1"}, Action::Fail, "expected ADDR:PORT"},
      {"listen port too big", {"--listen", "127.0.0.1:65536"}, Action::Fail, "port number"},
      {"listen port not a number", {"--listen", "127.0.0.1:http"}, Action::Fail, "port number"},
      {"listen host name", {"--listen", "example.org:80"}, Action::Fail, "numeric IPv4"},
      {"listen ipv6 unbracketed", {"--listen", "::1:80"}, Action::Fail, "numeric IPv4"},
      {"listen ipv6 no port", {"--listen", "[::1]"}, Action::Fail, "[IPV6]:PORT"},
      {"threads zero", {"--threads", "0"}, Action::Fail, "--threads: '0'"},
      {"threads negative", {"--threads", "-2"}, Action::Fail, "--threads: '-2'"},
      {"threads with suffix", {"--threads", "4x"}, Action::Fail, "--threads: '4x'"},
      {"threads over the cap", {"--threads", "1025"}, Action::Fail, "--threads"},
      {"max-body past the cap", {"--max-body", "1073741825"}, Action::Fail, "--max-body"},
      {"max-body overflows", {"--max-body", "99999999999999999999999"}, Action::Fail, "--max-body"},
      {"timeout zero", {"--timeout", "0"}, Action::Fail, "--timeout"},
      {"max-connections empty", {"--max-connections="}, Action::Fail, "--max-connections"},
      {"access-log empty", {"--access-log", ""}, Action::Fail, "--access-log"},
      {"header-timeout zero", {"--header-timeout", "0"}, Action::Fail, "--header-timeout: '0'"},
      {"min-body-rate negative", {"--min-body-rate", "-1"}, Action::Fail, "--min-body-rate"},
      {"min-body-rate past the cap",
       {"--min-body-rate", "1073741825"},
       Action::Fail,
       "--min-body-rate"},
      {"per-address limit past the cap",
       {"--max-connections-per-address", "65537"},
       Action::Fail,
       "--max-connections-per-address"},
      {"extension without file", {"--extension", "/x"}, Action::Fail, "URLPATH=FILE"},
      {"extension empty file", {"--extension", "/x="}, Action::Fail, "URLPATH=FILE"},
      {"extension relative url", {"--extension", "x=/a.so"}, Action::Fail, "'x' is not a URL path"},
      {"extension trailing slash",
       {"--extension", "/x/=/a.so"},
       Action::Fail,
       "'/x/' is not a URL path"},
      {"extension url with query",
       {"--extension", "/x?y=/a.so"},
       Action::Fail,
       "is not a URL path"},
      {"extension path twice",
       {"--extension", "/x=/a.so", "--extension", "/x=/b.so"},
       Action::Fail,
       "'/x' is given twice"},
      {"health is an extension's path",
       {"--extension", "/x=/a.so", "--health", "/x"},
       Action::Fail,
       "--health: '/x' is served by the extension at '/x'"},
      {"metrics below an extension's path",
       {"--metrics", "/x/m", "--extension", "/x=/a.so"},
       Action::Fail,
       "--metrics: '/x/m' is served by the extension at '/x'"},
      {"health below the default extension",
       {"--health", "/TarvoSoap/TarvoSoapExtension.dll/h"},
       Action::Fail,
       "is served by"},
      {"health beside an extension",
       {"--extension", "/x=/a.so", "--health", "/xy"},
       Action::Run,
       ""},
      {"health and metrics the same",
       {"--health", "/h", "--metrics", "/h"},
       Action::Fail,
       "both are '/h'"},
      {"health not a path", {"--health", "healthz"}, Action::Fail, "--health: 'healthz'"},
      {"metrics with a query", {"--metrics", "/m?x"}, Action::Fail, "--metrics: '/m?x'"},
      {"drain delay past the cap", {"--drain-delay", "3601"}, Action::Fail, "--drain-delay"},
      {"drain delay negative", {"--drain-delay", "-1"}, Action::Fail, "--drain-delay"},
      {"reuse-port with a value", {"--reuse-port=1"}, Action::Fail, "takes no value"},
      {"real-ip a name", {"--real-ip-from", "proxy.local"}, Action::Fail, "--real-ip-from"},
      {"real-ip bits past IPv4", {"--real-ip-from", "10.0.0.0/33"}, Action::Fail, "'10.0.0.0/33'"},
      {"real-ip bits past IPv6", {"--real-ip-from", "::/129"}, Action::Fail, "'::/129'"},
      {"real-ip empty bits", {"--real-ip-from", "10.0.0.0/"}, Action::Fail, "--real-ip-from"},
      {"real-ip blank", {"--real-ip-from", " 10.0.0.1"}, Action::Fail, "--real-ip-from"},
  };
  for (const auto& c : cases) {
    // The name is added to any failure inside this pass of the loop, which is the only way to tell
    // which row failed.
    SCOPED_TRACE(c.name);
    // Folder and core count are the same for all rows; a row may depend on the defaults, as the
    // health path below the default extension does.
    ParseOutcome outcome = ParseOptions(c.args, "/opt/host", 4);
    EXPECT_EQ(outcome.action, c.action);
    if (c.action == Action::Fail) {
      // An empty piece would be found at position 0 of any text, so a Fail row must name a real
      // piece to prove anything about the message.
      EXPECT_NE(outcome.error.find(c.errorPart), std::string::npos) << outcome.error;
      // This also refuses a newline at the end: the message carries no line end of its own.
      EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << "one line only";
    }
  }
}

// With no arguments the values come from built-in defaults, apart from the extension's file and
// the thread count, which follow the second and third parameters.
TEST(OptionsTest, DefaultsServeTheExtensionBesideTheHostOnLoopback) {
  ParseOutcome outcome = ParseOptions({}, "/opt/host/bin", 6);
  ASSERT_EQ(outcome.action, Action::Run);
  // This refers into outcome and copies nothing, so outcome has to live as long as it is used.
  const HostOptions& o = outcome.options;
  EXPECT_EQ(o.listen.host, "127.0.0.1");
  EXPECT_EQ(o.listen.port, 8080);
  EXPECT_FALSE(o.listen.ipv6);
  // The size must be asserted before the element is read, since indexing an empty vector is
  // undefined.
  ASSERT_EQ(o.extensions.size(), 1u);
  EXPECT_EQ(o.extensions[0].urlPath, "/TarvoSoap/TarvoSoapExtension.dll");
  // The file is the folder passed in, a slash and the extension's file name.
  EXPECT_EQ(o.extensions[0].file, "/opt/host/bin/TarvoSoapExtension.so");
  // The thread count is the core count passed in, here 6.
  EXPECT_EQ(o.threads, 6u);
  EXPECT_EQ(o.maxBody, 65536u);
  EXPECT_EQ(o.timeoutSeconds, 30u);
  EXPECT_EQ(o.accessLog, "");
  EXPECT_FALSE(o.listenGiven) << "a passed socket may be served";
  EXPECT_FALSE(o.reusePort);
  EXPECT_EQ(o.healthPath, "");
  EXPECT_EQ(o.metricsPath, "");
  EXPECT_EQ(o.drainDelaySeconds, 0u);
  EXPECT_TRUE(o.realIpFrom.empty());
  EXPECT_EQ(o.headerTimeoutSeconds, 20u);
  EXPECT_EQ(o.minBodyRate, 1024u);
  EXPECT_EQ(o.maxConnectionsPerAddress, 256u);
  // A machine that reports no core count still gets a worker.
  EXPECT_EQ(ParseOptions({}, "/opt", 0).options.threads, 1u);
}

TEST(OptionsTest, EveryFlagInBothSpellings) {
  // The inline spelling ends the flag's name at the first '=', and the extension's value is then
  // split once more: "--extension=/b/c=rel/b.so" gives the value "/b/c=rel/b.so", then the URL
  // path "/b/c" and the file "rel/b.so". The zeros are deliberate as well: port, max-body,
  // min-body-rate and max-connections-per-address accept 0, while the Actions table refuses it for
  // threads, timeout and header-timeout.
  ParseOutcome outcome = ParseOptions({"--listen=[::1]:0",
                                       "--extension",
                                       "/a=/lib/a.so",
                                       "--extension=/b/c=rel/b.so",
                                       "--threads",
                                       "3",
                                       "--max-body=0",
                                       "--timeout",
                                       "5",
                                       "--max-connections=7",
                                       "--access-log",
                                       "-",
                                       "--reuse-port",
                                       "--health=/h",
                                       "--metrics",
                                       "/m",
                                       "--drain-delay=5",
                                       "--real-ip-from",
                                       "10.0.0.0/8",
                                       "--real-ip-from=::1",
                                       "--header-timeout=9",
                                       "--min-body-rate",
                                       "0",
                                       "--max-connections-per-address=0"},
                                      "/opt/host", 4);
  ASSERT_EQ(outcome.action, Action::Run) << outcome.error;
  const HostOptions& o = outcome.options;
  // The brackets belong to the written form only. The host is stored without them, and the ipv6
  // field records that they are needed again when the address is printed.
  EXPECT_EQ(o.listen.host, "::1");
  EXPECT_EQ(o.listen.port, 0);
  EXPECT_TRUE(o.listen.ipv6);
  // Repeating --extension adds a mapping and keeps the order given, which the index checks below
  // rely on.
  ASSERT_EQ(o.extensions.size(), 2u) << "a given extension replaces the default";
  EXPECT_EQ(o.extensions[0].urlPath, "/a");
  EXPECT_EQ(o.extensions[0].file, "/lib/a.so");
  EXPECT_EQ(o.extensions[1].urlPath, "/b/c");
  // Relative files are made absolute, so the loader never searches for them.
  EXPECT_EQ(o.extensions[1].file, (std::filesystem::current_path() / "rel/b.so").string());
  // The flag's 3 wins over the core count of 4 passed to the parser.
  EXPECT_EQ(o.threads, 3u);
  EXPECT_EQ(o.maxBody, 0u);
  EXPECT_EQ(o.timeoutSeconds, 5u);
  EXPECT_EQ(o.maxConnections, 7u);
  EXPECT_EQ(o.accessLog, "-");
  // Parsing records that an address was given at all, because a given address could equal the
  // default and could not be told apart by its value.
  EXPECT_TRUE(o.listenGiven);
  EXPECT_TRUE(o.reusePort);
  EXPECT_EQ(o.healthPath, "/h");
  EXPECT_EQ(o.metricsPath, "/m");
  EXPECT_EQ(o.drainDelaySeconds, 5u);
  // --real-ip-from collects its values as well, one entry for each use.
  ASSERT_EQ(o.realIpFrom.size(), 2u);
  EXPECT_TRUE(o.realIpFrom[0].Contains("10.9.8.7"));
  // An address written without a slash is accepted and contains itself.
  EXPECT_TRUE(o.realIpFrom[1].Contains("::1"));
  EXPECT_EQ(o.headerTimeoutSeconds, 9u);
  EXPECT_EQ(o.minBodyRate, 0u);
  EXPECT_EQ(o.maxConnectionsPerAddress, 0u);
}

TEST(OptionsTest, ListenAddressesAreCanonical) {
  struct Case {
    const char* text;
    const char* host;
    unsigned port;
    bool ipv6;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, false}, {"localhost:0", "127.0.0.1", 0, false},
      {"0.0.0.0:65535", "0.0.0.0", 65535, false},   {"[::1]:9", "::1", 9, true},
      {"[0:0:0:0:0:0:0:1]:9", "::1", 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop, so a field the parser leaves unset cannot keep a value from the
    // row before.
    ListenAddress address{};
    std::string error;
    // A failed parse ends the whole test here, since the fields compared below would mean nothing.
    ASSERT_TRUE(ParseListenAddress(c.text, address, error)) << error;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.ipv6, c.ipv6);
    const std::string host = c.host;
    // The expected text is put together by hand, independently of the function tested. Host "::1"
    // with port 9 gives "[::1]:9"; without the brackets the port could not be told from the
    // address.
    const std::string hostPort = (c.ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(c.port);
    EXPECT_EQ(FormatHostPort(address.host, address.ipv6, address.port), hostPort);
  }
}

// An installed host serves the installed extension; a host anywhere else (the build tree, a
// copy) serves the one beside it.
TEST(OptionsTest, DefaultExtensionFolderFollowsWhereTheHostRuns) {
  // Both folders are asked for and not written out, so the test holds for whatever install prefix
  // the build was given.
  const std::string installedHost = InstalledHostFolder();
  const std::string installedExtension = InstalledExtensionFolder();
  // front() needs a non-empty string, and the rows below assume that both folders are absolute.
  ASSERT_EQ(installedHost.front(), '/');
  ASSERT_EQ(installedExtension.front(), '/');
  // For a folder "/p/sbin" this is "/p". With a slash at the end parent_path() would return the
  // folder itself, and the prefix row would contradict the installed one.
  const std::string prefix = std::filesystem::path(installedHost).parent_path().string();
  // The first three rows spell the installed folder differently and must be recognised as the same
  // place. The others come back exactly as given, even when relative or empty. The rows just below
  // and just above the installed folder show that a shared beginning is not enough for a match.
  struct Case {
    const char* name;
    std::string hostFolder;
    std::string expected;
  } cases[] = {
      {"installed", installedHost, installedExtension},
      {"installed, written with a trailing slash", installedHost + "/", installedExtension},
      {"installed, written with a dot", installedHost + "/.", installedExtension},
      {"build tree", "/work/build/release/bin", "/work/build/release/bin"},
      {"below the installed folder", installedHost + "/sbin", installedHost + "/sbin"},
      {"the install prefix", prefix, prefix},
      {"relative", "sbin", "sbin"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultExtensionFolder(c.hostFolder), c.expected);
  }
  // The default mapping points there, with the extension's file name.
  ParseOutcome outcome = ParseOptions({}, DefaultExtensionFolder(installedHost), 1);
  ASSERT_EQ(outcome.action, Action::Run);
  ASSERT_EQ(outcome.options.extensions.size(), 1u);
  EXPECT_EQ(outcome.options.extensions[0].file, installedExtension + "/TarvoSoapExtension.so");
}

TEST(OptionsTest, TableRowsAreDistinctFlags) {
  // Long and short names share one set, so a clash between any two of them is caught. The set
  // holds views, so the names' text must stay alive until the loop ends.
  std::set<std::string_view> names;
  for (const OptionRow& row : OptionTable()) {
    SCOPED_TRACE(std::string(row.name));
    // Searching backwards from position 0 can match only there, which makes this a test for the
    // beginning of the name.
    EXPECT_EQ(row.name.rfind("--", 0), 0u);
    // insert() reports false in its second part when the name is already present.
    EXPECT_TRUE(names.insert(row.name).second) << "given twice";
    // An empty short name means the flag has none. Without this test the second such row would
    // count as a duplicate.
    if (!row.shortName.empty()) {
      EXPECT_TRUE(names.insert(row.shortName).second);
    }
    EXPECT_FALSE(row.help.empty());
    // Rows for help and version are not excepted: they need an apply too.
    EXPECT_TRUE(row.apply);
  }
}

// --help is made from the table: every row at the start of a line, with its
// help, and nothing past the width of a terminal.
TEST(OptionsTest, UsageListsEveryRowWithinTheWidth) {
  const std::string usage = UsageText();
  // The text must end its last line, so that whatever is printed next starts on a new one.
  ASSERT_EQ(usage.back(), '\n');
  std::istringstream lines(usage);
  std::string all;
  for (std::string line; std::getline(lines, line);) {
    // The size is counted in bytes, and a line of exactly kHelpWidth still passes.
    EXPECT_LE(line.size(), kHelpWidth) << line;
    // The blank before each line takes the place of the lost line break; otherwise the last word
    // of one line would run into the first of the next.
    all.append(" ").append(line);
  }
  for (const OptionRow& row : OptionTable()) {
    SCOPED_TRACE(std::string(row.name));
    // The newline and two blanks tie the label to the start of a line, so a mention within another
    // row's help does not count.
    const std::string label = std::string("\n  ").append(OptionLabel(row));
    // A blank or a line end must follow, so a label that is merely the beginning of a longer one
    // is not accepted in its place.
    EXPECT_TRUE(usage.find(label + " ") != std::string::npos ||
                usage.find(label + "\n") != std::string::npos);
    // The help's words in order, however the lines broke them.
    std::string words = std::regex_replace(all, std::regex(" +"), " ");
    // Runs of blanks are squeezed on both sides alike, or a help text with two blanks in a row
    // could not be found.
    std::string help = std::regex_replace(row.help, std::regex(" +"), " ");
    EXPECT_NE(words.find(help), std::string::npos);
    // Rows with another action, such as help, need not appear in the synopsis. For the rest the
    // bracket must stand directly before the name.
    if (row.action == Action::Run) {
      EXPECT_NE(usage.find(std::string("[").append(row.name)), std::string::npos)
          << "in the synopsis";
    }
  }
}

// The tag of a man page's .TP entry as it renders: the alternating font
// macros (.BI, .BR, .RB, ...) join their arguments, .B and .I put blanks.
std::string RenderTag(const std::string& line) {
  std::vector<std::string> args;
  // With no blank in the line, find() returns npos and the whole line becomes the macro.
  std::string macro = line.substr(0, line.find(' '));
  // The size test is needed because substr() throws when it starts past the end, as it would for a
  // macro without arguments.
  std::string rest = line.size() > macro.size() ? line.substr(macro.size() + 1) : "";
  // The loop header does not advance i; each branch must move it forward or the loop would not
  // end.
  for (std::size_t i = 0; i < rest.size();) {
    if (rest[i] == ' ') {
      ++i;
    } else if (rest[i] == '"') {
      // A quoted argument may hold blanks. If the closing quote is absent, the count passed to
      // substr() is huge and takes the rest of the line, and i then moves to the end.
      const std::size_t close = rest.find('"', i + 1);
      args.push_back(rest.substr(i + 1, close - i - 1));
      i = close == std::string::npos ? rest.size() : close + 1;
    } else {
      // For the last word find() returns npos, and min() brings that back to the line's length.
      const std::size_t end = std::min(rest.find(' ', i), rest.size());
      args.push_back(rest.substr(i, end - i));
      i = end;
    }
  }
  // The dot counts, so ".BI" has three characters and ".B" has two. The length alone decides, not
  // the letters.
  const bool alternating = macro.size() == 3;
  std::string text;
  // ".BR a b" gives "ab" and ".B a b" gives "a b". No blank is put in while the text is still
  // empty.
  for (const std::string& arg : args) text += (alternating || text.empty() ? "" : " ") + arg;
  // Inline font changes such as \fB and \fR do not print, so they are dropped.
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  // Man pages write a literal minus as \-, while the labels hold a plain hyphen.
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The man page's OPTIONS list is the table: one entry per row, labelled as
// --help labels it, in the same order.
TEST(OptionsTest, ManPageListsExactlyTheTable) {
  // The path is a macro, fixed when the test is compiled.
  std::ifstream page(ISAPIHOST_MAN_PAGE);
  ASSERT_TRUE(page) << ISAPIHOST_MAN_PAGE;
  std::vector<std::string> tags;
  bool inOptions = false;
  bool tagNext = false;
  for (std::string line; std::getline(page, line);) {
    // Any section heading switches the flag, so entries of later sections are left out. The
    // heading must read exactly ".SH OPTIONS"; with quotes or a blank at the end it would not be
    // recognised.
    if (line.rfind(".SH", 0) == 0) inOptions = line == ".SH OPTIONS";
    if (!inOptions) continue;
    // tagNext still describes the previous line here, so this must run before it is set again
    // below.
    if (tagNext) tags.push_back(RenderTag(line));
    // Only a bare ".TP" counts; one with an indent argument would be passed over and its entry
    // would be missing from the list.
    tagNext = line == ".TP";
  }
  std::vector<std::string> labels;
  for (const OptionRow& row : OptionTable()) labels.push_back(OptionLabel(row));
  // Comparing whole vectors checks number, order and text at once.
  EXPECT_EQ(tags, labels);
}

}  // namespace
}  // namespace host
