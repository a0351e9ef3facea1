# Turns callgrind_annotate's lines ("  1,234,567 (12.34%)  file:function [object]")
# into a table per unit of work: count / n, share, function, object.
#   awk -v n=UNITS -v top=ROWS -v skip=REGEX -f bench/callgrind-table.awk
# Lines without an object are the same functions again, attributed to the
# files they were inlined from; lines matching skip (frames that hold
# everything, such as main or a thread's start) are left out. Reads to the
# end: an early exit would fail the pipeline that feeds it.
{
  if (shown >= top || !match($0, /^ *[0-9,]+ +\( *[0-9.]+%\) +/)) next
  head = substr($0, 1, RLENGTH); rest = substr($0, RLENGTH + 1)
  if (rest !~ / \[[^]]*\]$/) next
  if (skip != "" && rest ~ skip) next
  count = head; sub(/^ */, "", count); sub(/ .*/, "", count); gsub(",", "", count)
  pct = head; sub(/^[^(]*\( */, "", pct); sub(/\).*/, "", pct)
  object = rest; sub(/^.* \[/, "", object); sub(/\]$/, "", object)
  parts = split(object, path, "/"); object = path[parts]
  name = rest; sub(/ \[[^]]*\]$/, "", name); sub(/^[^:]*:/, "", name)
  if (length(name) > 100) name = substr(name, 1, 97) "..."
  printf "%10.0f %7s  %s  (%s)\n", count / n, pct, name, object
  ++shown
}
