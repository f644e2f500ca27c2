# Rows per second against rows moved, for one server: brindle, the floor and
# the usual way, on loopback and with added delay.
# gnuplot -e "dir='...'; server='durable'; out='docs/bench-durable.png'" bench/plot.gp
set terminal pngcairo size 1000,640 font "sans,11"
set output out
set title sprintf("Forward migration, %s server: rows per second against rows moved", server == "durable" ? "durable (fsync on)" : "fsync=off")
set xlabel "rows moved (log scale)"
set ylabel "rows per second (log scale)"
set logscale xy
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key outside right top vertical
set style data linespoints

f(delay) = sprintf("%s/throughput-%s-%sus.dat", dir, server, delay)
label(delay) = delay eq "0" ? "loopback" : delay eq "500" ? "+0.5 ms each way" : "+2 ms each way"
delays = "0 500 2000"
dash(i) = i == 1 ? 1 : i == 2 ? 2 : 3

plot for [i=1:3] f(word(delays, i)) using 1:2 title "brindle, ".label(word(delays, i)) \
       lc rgb "#1f77b4" lw 2 pt 7 dt dash(i), \
     for [i=1:3] f(word(delays, i)) using 1:3 title "floor, ".label(word(delays, i)) \
       lc rgb "#333333" lw 2 pt 5 dt dash(i), \
     for [i=1:3] f(word(delays, i)) using 1:4 title "usual, ".label(word(delays, i)) \
       lc rgb "#d62728" lw 2 pt 9 dt dash(i)
