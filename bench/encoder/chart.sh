#!/usr/bin/env bash
# Draws bench/encoder/run.sh's results as an SVG on stdout, to be read off
# without the data: for every pair, the patch size (% of NEW) and the encode
# speed (MB of NEW per second, wall clock) of zpf diff as its users run it and
# of each peer, on linear axes from 0, every bar labelled with its value, the
# series named in words, and where the figures come from underneath.
#   bench/encoder/chart.sh RESULTS_TSV [PROVENANCE_TXT]
# RESULTS_TSV: run.sh's results.tsv (pair, tool, OLD bytes, NEW bytes, patch
# bytes, encode seconds, …). PROVENANCE_TXT: lines printed under the chart
# (date, machine, load, versions); run.sh writes it beside the results.
set -euo pipefail
results="$1"
provenance="${2:-/dev/null}"
awk -F'\t' -v provenanceFile="$provenance" '
function esc(s) { gsub(/&/, "\\&amp;", s); gsub(/</, "\\&lt;", s); gsub(/>/, "\\&gt;", s); return s }
# A round axis end above the largest value: 1, 2 or 5 times a power of ten.
function axisEnd(v,   p, m) {
  if (v <= 0) return 1
  p = 10 ^ int(log(v) / log(10)); if (p > v) p /= 10
  for (m = 1; m * p < v; ) m = m == 1 ? 2 : m == 2 ? 5 : 10
  return m * p
}
function tickText(v) { return v == int(v) ? sprintf("%d", v) : sprintf("%g", v) }
function valueText(v, unit) {
  return (v >= 100 ? sprintf("%.0f", v) : v >= 10 ? sprintf("%.1f", v) : sprintf("%.2f", v)) unit
}
BEGIN {
  # The series drawn, in this order, and their names in words. Other rows of
  # the results (settings the encoder goals compare) are not drawn.
  n = split("zpf-as-run|bsdiff|xdelta3-9|xdelta3-9-Snone|zstd-19-long27", order, "|")
  name["zpf-as-run"] = "zpf diff as users run it: default settings, all cores, the patch proven by applying it"
  name["bsdiff"] = "bsdiff (bzip2 inside)"
  name["xdelta3-9"] = "xdelta3 -9 (with its own secondary compression)"
  name["xdelta3-9-Snone"] = "xdelta3 -9 -S none (no secondary compression)"
  name["zstd-19-long27"] = "zstd -19 --long=27 --patch-from=OLD"
  split("#1f77b4 #d62728 #2ca02c #98df8a #ff7f0e", colour, " ")
  while ((getline line < provenanceFile) > 0) prov[++nprov] = line
}
{
  pair = $1; tool = $2
  if (!(pair in seenPair)) { seenPair[pair] = 1; pairs[++np] = pair }
  have[tool] = 1
  pct[pair, tool] = 100 * $5 / $4
  speed[pair, tool] = $4 / $6 / 1e6
}
END {
  for (i = 1; i <= n; ++i) if (order[i] in have) { tools[++nt] = order[i]; col[nt] = colour[i] }
  maxPct = 0; maxSpeed = 0
  for (p = 1; p <= np; ++p) for (t = 1; t <= nt; ++t) {
    if (pct[pairs[p], tools[t]] > maxPct) maxPct = pct[pairs[p], tools[t]]
    if (speed[pairs[p], tools[t]] > maxSpeed) maxSpeed = speed[pairs[p], tools[t]]
  }
  pctEnd = axisEnd(maxPct); speedEnd = axisEnd(maxSpeed)
  bar = 11; group = nt * bar + 14; top = 96; labelW = 160; panelW = 330; valueW = 52; gap = 30
  x1 = labelW; x2 = x1 + panelW + valueW + gap
  bottom = top + np * group
  legendTop = bottom + 24
  provTop = legendTop + nt * 17 + 14
  height = provTop + (nprov + 2) * 15 + 6
  width = x2 + panelW + valueW + 10
  printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" font-size=\"11\">\n", width, height
  printf "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
  printf "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">zpf diff and its peers on %d release pairs (OLD, NEW) of real programs and data</text>\n", np
  printf "<text x=\"10\" y=\"38\" fill=\"#333\">Both axes are linear and start at 0; the number at the end of each bar is its value.</text>\n"
  printf "<text x=\"%d\" y=\"64\" font-weight=\"bold\">patch size, %% of NEW (shorter is better)</text>\n", x1
  printf "<text x=\"%d\" y=\"64\" font-weight=\"bold\">encode speed, MB of NEW per second (longer is better)</text>\n", x2
  for (i = 0; i <= 5; ++i) {
    v = pctEnd * i / 5; x = x1 + panelW * i / 5
    printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>", x, top - 6, x, bottom
    printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#555\">%s</text>\n", x, top - 9, tickText(v)
    v = speedEnd * i / 5; x = x2 + panelW * i / 5
    printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>", x, top - 6, x, bottom
    printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#555\">%s</text>\n", x, top - 9, tickText(v)
  }
  for (p = 1; p <= np; ++p) {
    pr = pairs[p]; y0 = top + (p - 1) * group + 5
    printf "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", labelW - 8, y0 + nt * bar / 2 + 4, esc(pr)
    for (t = 1; t <= nt; ++t) {
      tl = tools[t]; y = y0 + (t - 1) * bar
      if (!((pr, tl) in pct)) continue
      w1 = panelW * pct[pr, tl] / pctEnd; w2 = panelW * speed[pr, tl] / speedEnd
      printf "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>", x1, y, w1 < 1 ? 1 : w1, bar - 2, col[t]
      printf "<text x=\"%.1f\" y=\"%d\" font-size=\"9\" fill=\"#333\">%s</text>", x1 + w1 + 3, y + bar - 3, valueText(pct[pr, tl], "%")
      printf "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>", x2, y, w2 < 1 ? 1 : w2, bar - 2, col[t]
      printf "<text x=\"%.1f\" y=\"%d\" font-size=\"9\" fill=\"#333\">%s</text>\n", x2 + w2 + 3, y + bar - 3, valueText(speed[pr, tl], "")
    }
  }
  for (t = 1; t <= nt; ++t) {
    ly = legendTop + (t - 1) * 17
    printf "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/><text x=\"%d\" y=\"%d\">%s</text>\n", x1, ly - 10, col[t], x1 + 18, ly, esc(name[tools[t]])
  }
  printf "<text x=\"10\" y=\"%d\" fill=\"#555\">Encode speed: bytes of NEW over the wall-clock time of the encoding, each tool run as a user runs it,</text>\n", provTop
  printf "<text x=\"10\" y=\"%d\" fill=\"#555\">on a machine shared with other work (load below); each figure is the median of its rounds.</text>\n", provTop + 15
  provTop += 15
  for (i = 1; i <= nprov; ++i)
    printf "<text x=\"10\" y=\"%d\" fill=\"#555\">%s</text>\n", provTop + i * 15, esc(prov[i])
  print "</svg>"
}' "$results"
