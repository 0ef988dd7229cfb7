#!/usr/bin/env bash
# Draws bench/encoder/run.sh's results as an SVG on stdout: for every pair,
# the patch size (% of NEW) and the encode speed (MB/s of NEW, wall clock) of
# every tool side by side, both on log scales. bench/encoder/chart.sh RESULTS_TSV
set -euo pipefail
awk -F'\t' '
function esc(s) { gsub(/&/, "\\&amp;", s); gsub(/</, "\\&lt;", s); return s }
function scale(v, lo, hi) { if (v < lo) v = lo; if (v > hi) v = hi; return log(v / lo) / log(hi / lo) }
{
  pair = $1; tool = $2
  if (!(pair in seenPair)) { seenPair[pair] = 1; pairs[++np] = pair }
  if (!(tool in seenTool)) { seenTool[tool] = 1; tools[++nt] = tool }
  pct[pair, tool] = 100 * $5 / $4
  speed[pair, tool] = $4 / $6 / 1e6
}
END {
  split("#1f77b4 #aec7e8 #08306b #d62728 #2ca02c #98df8a #ff7f0e #9467bd", colour, " ")
  bar = 7; group = nt * bar + 14; top = 70; labelW = 170; panelW = 380; gap = 40
  x1 = labelW; x2 = labelW + panelW + gap
  height = top + np * group + 30 + 20 * int((nt + 3) / 4)
  width = x2 + panelW + 20
  printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" font-size=\"11\">\n", width, height
  printf "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
  printf "<text x=\"%d\" y=\"20\" font-size=\"14\" font-weight=\"bold\">zpf diff and its peers on the benchmark pairs</text>\n", 10
  printf "<text x=\"%d\" y=\"50\" font-weight=\"bold\">patch size, %% of NEW (log; shorter is better)</text>\n", x1
  printf "<text x=\"%d\" y=\"50\" font-weight=\"bold\">encode speed, MB/s of NEW (log; longer is better)</text>\n", x2
  nSize = split("0.5 1 2 5 10 20 50 100", sizeTicks, " ")
  nSpeed = split("0.1 0.3 1 3 10 30 100", speedTicks, " ")
  bottom = top + np * group
  for (i = 1; i <= nSize; ++i) {
    x = x1 + panelW * scale(sizeTicks[i], 0.5, 100)
    printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>", x, top - 6, x, bottom
    printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#555\">%s</text>\n", x, top - 9, sizeTicks[i]
  }
  for (i = 1; i <= nSpeed; ++i) {
    x = x2 + panelW * scale(speedTicks[i], 0.1, 100)
    printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>", x, top - 6, x, bottom
    printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\" fill=\"#555\">%s</text>\n", x, top - 9, speedTicks[i]
  }
  for (p = 1; p <= np; ++p) {
    pr = pairs[p]; y0 = top + (p - 1) * group + 4
    printf "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", labelW - 8, y0 + nt * bar / 2 + 4, esc(pr)
    for (t = 1; t <= nt; ++t) {
      tl = tools[t]; y = y0 + (t - 1) * bar
      w1 = panelW * scale(pct[pr, tl], 0.5, 100); w2 = panelW * scale(speed[pr, tl], 0.1, 100)
      printf "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"><title>%s %s: %.2f%%</title></rect>", x1, y, w1 < 1 ? 1 : w1, bar - 1, colour[t], esc(pr), esc(tl), pct[pr, tl]
      printf "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"><title>%s %s: %.1f MB/s</title></rect>\n", x2, y, w2 < 1 ? 1 : w2, bar - 1, colour[t], esc(pr), esc(tl), speed[pr, tl]
    }
  }
  for (t = 1; t <= nt; ++t) {
    lx = x1 + ((t - 1) % 4) * 190; ly = bottom + 22 + 20 * int((t - 1) / 4)
    printf "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/><text x=\"%d\" y=\"%d\">%s</text>\n", lx, ly - 10, colour[t], lx + 17, ly, esc(tools[t])
  }
  print "</svg>"
}' "$1"
