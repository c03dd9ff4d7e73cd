# Time against registry size for every tool, log-log.
#   gnuplot -e "data='plot.tsv'; out='results.png'" bench/plot.gp
# Columns as report.py writes them: uvcflags, the libhivex tools (each plain,
# then "+sync" dashed in the same colour), the two floors (grey), the runs
# with nothing to write (uvcflags dotted black, the Python walk dotted green),
# uvcflags on a dirty hive (blue), then the two Wine runs (single points).
set terminal pngcairo size 1100,680 font "sans,10"
set output out
set datafile separator "\t"
set datafile missing "?"
set logscale xy
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key outside right top
set xlabel "USB device keys in the registry"
set ylabel "wall time, seconds (median)"
set title "Setting UvcFlags: uvcflags against the alternatives (log-log)"
set format x "%.0f"
array colour[14] = ["#000000", "#1b9e77", "#1b9e77", "#d95f02", "#d95f02", "#7570b3", "#7570b3", \
                    "#999999", "#999999", "#000000", "#1b9e77", "#3060c0", "#000000", "#e7298a"]
array dash[14] = [1, 1, 2, 1, 2, 1, 2, 1, 2, 3, 3, 1, 1, 1]
array width[14] = [3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2]
array point[14] = [7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 5, 9]
columns = system("head -1 '" . data . "' | awk -F'\t' '{print NF}'")
plot for [i=2:columns] data using 1:i with linespoints lc rgb colour[i-1] dt dash[i-1] \
     lw width[i-1] pt point[i-1] ps 1.3 title columnheader(i)
