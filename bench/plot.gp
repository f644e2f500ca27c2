# Rows per second against rows moved, for one server: brindle, the floor and
# the usual way, on loopback and with whatever added delays were measured.
# gnuplot -e "dir='...'; server='durable'; out='docs/bench-durable.png'" bench/plot.gp
set terminal pngcairo size 1000,620 font "sans,11"
set output out
set title sprintf("Forward migration, %s server: rows per second against rows moved", \
                  server eq "durable" ? "durable (fsync on)" : "fsync=off")
set xlabel "rows moved (log scale)"
set ylabel "rows per second (log scale)"
set logscale xy
set format x "%.0f"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key outside right top vertical
set style data linespoints
set datafile missing "NaN"

# The delays (microseconds each way) that have a data file, smallest first.
delays = system(sprintf("ls %s | sed -n 's/^throughput-%s-\\([0-9]*\\)us\\.dat$/\\1/p' | sort -n | tr '\\n' ' '", dir, server))
f(d) = sprintf("%s/throughput-%s-%sus.dat", dir, server, d)
label(d) = d eq "0" ? "loopback" : sprintf("+%g ms each way", d / 1000.0)

plot for [i=1:words(delays)] f(word(delays, i)) using 1:2 title "brindle, ".label(word(delays, i)) \
       lc rgb "#1f77b4" lw 2 pt 7 dt i, \
     for [i=1:words(delays)] f(word(delays, i)) using 1:3 title "floor, ".label(word(delays, i)) \
       lc rgb "#333333" lw 2 pt 5 dt i, \
     for [i=1:words(delays)] f(word(delays, i)) using 1:4 title "usual, ".label(word(delays, i)) \
       lc rgb "#d62728" lw 2 pt 9 dt i
