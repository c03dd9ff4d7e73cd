# Time against registry size for every tool, log-log.
#   gnuplot -e "data='plot.tsv'; out='results.png'" bench/plot.gp
set terminal pngcairo size 1000,650 font "sans,10"
set output out
set datafile separator "\t"
set datafile missing "?"
set logscale xy
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key outside right top
set xlabel "USB device keys in the registry"
set ylabel "wall time, seconds (median)"
set title "Setting UvcFlags: uvcflags against the alternatives"
set format x "%.0f"
set xrange [*:*]
columns = system("head -1 '" . data . "' | awk -F'\t' '{print NF}'")
plot for [i=2:columns] data using 1:i with linespoints lw 2 pt (i % 7) + 1 ps 1.2 title columnheader(i)
