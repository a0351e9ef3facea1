/*
 * Renders a batch of URL measurements as a table, a JSON array, Prometheus metrics or one
 * monitoring line. The four public functions only read the results they are given and share no
 * state, so they can be called in any order. A result counts as measured exactly when its estimate
 * is set, and most branches turn on that; outside the metrics, an unmeasured one shows its error
 * through OneLine instead of numbers. FleetCheck first picks the worst result by Rank and Reach,
 * then builds its sentence around it.
 */
#include "client/SoapTimeFleetText.h"

#include "exposition/Exposition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tarvo {
namespace {

// How bad a state is, worst highest: OK, UNKNOWN, WARNING, CRITICAL.
int Rank(int state) {
  // Indexed by state, so only 0 to 3 may come in. UNKNOWN is the largest number, 3, yet ranks 1,
  // below WARNING's 2; comparing raw states would let an unmeasured URL hide a critical one.
  constexpr int kRanks[] = {0, 2, 3, 1};
  return kRanks[state];
}

// The thresholds matter only with an estimate. Without one, no HTTP reply at all is CRITICAL (2)
// and any other failure is UNKNOWN (3).
int StateOfResult(const UrlResult& r, double warnS, double critS) {
  if (!r.estimate) return r.noReply ? 2 : 3;
  return StateOf(*r.estimate, warnS, critS);
}

// |offset| + error in seconds: how far the URL's clock may be.
double Reach(const UrlResult& r) {
  // 0 for an unmeasured result, so between equal states it never displaces the one already chosen.
  return r.estimate ? std::abs(r.estimate->offsetS) + r.estimate->errorS : 0;
}

std::string Pad(const std::string& text, std::size_t width, bool right) {
  // Widths count characters: UTF-8 continuation bytes take no column.
  const std::size_t columns =
      static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }));
  // Text wider than the column stays whole; without the test the unsigned subtraction would wrap
  // to a huge fill.
  const std::string fill(width > columns ? width - columns : 0, ' ');
  return right ? fill + text : text + fill;
}

// "1.5" for a duration in seconds, to the microsecond, plain decimals.
std::string DurationS(double seconds) {
  char text[48];
  // Six places are always written, so 1.5 gives "1.500000", and a negative duration is raised to
  // 0.
  std::snprintf(text, sizeof text, "%.6f", std::max(seconds, 0.0));
  return text;
}

// A perfdata label: quoted, with the quote and "=" it may not hold replaced.
std::string PerfLabel(std::string_view url) {
  std::string label(url);
  // For example a?b=c becomes 'a?b_c', quotes included.
  std::replace(label.begin(), label.end(), '\'', '_');
  std::replace(label.begin(), label.end(), '=', '_');
  return "'" + label + "'";
}

// Borrows UnknownLine's one-line form and cuts the first 20 characters off it. The cut is tied to
// how that line begins, and substr throws if the line is shorter.
std::string OneLine(std::string_view text) { return UnknownLine(text).line.substr(20); }

}  // namespace

std::string FleetTable(std::span<const UrlResult> results) {
  std::vector<std::vector<std::string>> rows = {
      {"URL", "Offset", "Error", "Delay", "Samples", "State"}};
  for (const UrlResult& r : results) {
    if (!r.estimate) {
      rows.push_back({r.url, "-", "-", "-", "-", OneLine(r.error)});
      continue;
    }
    const ShownOffset shown = ShowOffset(*r.estimate);
    rows.push_back({r.url, shown.offset + " s", "+/- " + shown.error + " s", shown.delayMs + " ms",
                    std::to_string(r.samples.made), "ok"});
  }
  // The last column is as wide as it needs; the others align.
  std::vector<std::size_t> widths(5, 0);
  for (const auto& row : rows) {
    // Sizes are bytes, never fewer than the characters Pad counts, so each cell fits its column.
    for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    std::string line;
    for (std::size_t i = 0; i < widths.size(); ++i)
      line += Pad(rows[n][i], widths[i], i > 0) + "  ";
    line += rows[n][5];
    out += line + "\n";
    // The rule is as long as the header line, not as the longest row, whose error text may run on.
    if (n == 0) out += std::string(line.size(), '=') + "\n";
  }
  // Drops the last newline, since the caller ends the output itself. The header row means out is
  // never empty here.
  out.pop_back();
  return out;
}

std::string FleetJson(std::span<const UrlResult> results) {
  std::string out = "[";
  for (const UrlResult& r : results) {
    // Anything beyond the opening bracket means an element is already there; no results at all
    // give "[]".
    if (out.size() > 1) out += ",";
    if (r.estimate) {
      out += OffsetJson(r.url, r.remoteSecond, *r.estimate, r.samples);
    } else {
      out += "{\"url\":" + JsonString(r.url) + ",\"error\":" + JsonString(OneLine(r.error)) + "}";
    }
  }
  return out + "]";
}

std::string FleetPrometheus(std::span<const UrlResult> results) {
  struct Family {
    std::string_view name;
    std::string_view help;
    bool measuredOnly;
    std::string (*value)(const UrlResult&);
  };
  // The first three rows dereference the estimate without a test, so they must keep measuredOnly
  // true; the loop below skips unmeasured results for them.
  static constexpr Family kFamilies[] = {
      {"soap_time_offset_seconds",
       "Remote clock minus local clock, the middle of the measured window.", true,
       [](const UrlResult& r) { return ShowOffset(*r.estimate).offsetS; }},
      {"soap_time_offset_error_seconds",
       "Half the measured window's width: the true offset lies within this of the offset.", true,
       [](const UrlResult& r) { return ShowOffset(*r.estimate).errorS; }},
      {"soap_time_delay_seconds", "The shortest round trip of the measurement's calls.", true,
       [](const UrlResult& r) { return ShowOffset(*r.estimate).delayS; }},
      {"soap_time_up", "1 when the remote clock was measured, else 0.", false,
       [](const UrlResult& r) { return std::string(r.estimate ? "1" : "0"); }},
      {"soap_time_scrape_duration_seconds", "How long the measurement of the URL took.", false,
       [](const UrlResult& r) { return DurationS(r.seconds); }},
  };
  // A series may stand once: of URLs shown alike (they differ only in
  // credentials, which are never shown) the first is kept.
  std::vector<const UrlResult*> series;
  for (const UrlResult& r : results) {
    // The first result wins even if it failed and a later one with the same url was measured.
    if (std::none_of(series.begin(), series.end(),
                     [&r](const UrlResult* kept) { return kept->url == r.url; })) {
      series.push_back(&r);
    }
  }
  std::string out;
  exposition::Exposition text(out);
  // Families form the outer loop because the text format wants all samples of a metric together
  // under its HELP and TYPE.
  for (const Family& family : kFamilies) {
    text.Family(family.name, "gauge", family.help);
    for (const UrlResult* kept : series) {
      if (family.measuredOnly && !kept->estimate) continue;
      text.SampleText(family.name, {{"url", kept->url}}, family.value(*kept));
    }
  }
  return out;
}

// Needs at least one result, because worst is dereferenced below; ParseOptions always leaves at
// least one URL.
CheckResult FleetCheck(std::span<const UrlResult> results, double warnS, double critS) {
  int counts[4] = {};
  const UrlResult* worst = nullptr;
  int worstState = 0;
  for (const UrlResult& r : results) {
    const int state = StateOfResult(r, warnS, critS);
    ++counts[state];
    // A higher rank wins, then the larger Reach within one state. The comparison is strict, so on
    // a full tie the earlier URL stays.
    if (worst == nullptr || Rank(state) > Rank(worstState) ||
        (state == worstState && Reach(r) > Reach(*worst))) {
      worst = &r;
      worstState = state;
    }
  }
  const std::string total = std::to_string(results.size());
  const std::string of = std::to_string(counts[worstState]) + " of " + total;
  // A group of one kind says which kind; a mixed one only its state.
  const auto any = [&](bool measured) {
    return std::any_of(results.begin(), results.end(), [&](const UrlResult& r) {
      return StateOfResult(r, warnS, critS) == worstState && r.estimate.has_value() == measured;
    });
  };
  std::string what;
  if (worstState == 0) {
    // An unmeasured result is never WARNING, so the last branch is left for a CRITICAL group that
    // mixes URLs beyond the limit with silent ones, as in "3 of 5 CRITICAL".
    what = "all " + total + " within " + PlainDecimal(warnS) + " s";
  } else if (worstState != 3 && !any(false)) {
    what = of + " beyond " + PlainDecimal(worstState == 2 ? critS : warnS) + " s";
  } else if (worstState == 2 && !any(true)) {
    what = of + " not answering";
  } else if (worstState == 3) {
    what = of + " not measured";
  } else {
    what = of + " " + std::string(StateName(worstState));
  }
  std::string detail;
  if (worst->estimate) {
    const ShownOffset shown = ShowOffset(*worst->estimate);
    detail = (worstState == 0 ? "farthest " : "") + worst->url + " offset " + shown.offset +
             " s +/- " + shown.error + " s";
  } else {
    // The transport's words name the URL already.
    const std::string error = OneLine(worst->error);
    detail = error.find(worst->url) != std::string::npos ? error : worst->url + ": " + error;
  }
  std::string rest;
  // Falls in Rank order. The worst state was counted in the sentence already, so it comes out as 0
  // and is skipped: 1 critical, 2 warning and 3 OK results give " (2 WARNING, 3 OK)".
  for (const int state : {2, 1, 3, 0}) {
    const int others = counts[state] - (state == worstState ? counts[state] : 0);
    if (others == 0) continue;
    rest.append(rest.empty() ? " (" : ", ").append(std::to_string(others)).append(" ");
    rest.append(StateName(state));
  }
  if (!rest.empty()) rest += ")";
  std::string perf;
  for (const UrlResult& r : results) {
    // Unmeasured URLs get no perfdata; if none was measured, the "|" is left out too.
    if (!r.estimate) continue;
    if (!perf.empty()) perf += " ";
    perf.append(PerfLabel(r.url)).append("=").append(ShowOffset(*r.estimate).offsetS);
    perf.append("s;").append(PlainDecimal(warnS)).append(";").append(PlainDecimal(critS));
  }
  return {worstState, "SOAP-TIME " + std::string(StateName(worstState)) + " - " + what + ": " +
                          detail + rest + (perf.empty() ? "" : "|" + perf)};
}

}  // namespace tarvo
