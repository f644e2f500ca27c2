# Whole `brindle migrate` time against the latency added to each direction,
# pipelined (the default) and one statement at a time (--no-pipeline).
# gnuplot -e "data='.../pipeline-latency.dat'; out='docs/bench-pipeline-latency.png'" bench/plot_pipeline.gp
set terminal pngcairo size 1000,620 font "sans,11"
set output out
set title "17,750 rows under 5 networks, durable server: whole command line against added latency"
set xlabel "latency added each way (ms)"
set ylabel "seconds (log scale)"
set logscale y
set grid xtics ytics mytics lc rgb "#dddddd"
set key left top
set style data linespoints
plot data using 1:2 title "default (pipelined writes)" lc rgb "#1f77b4" lw 2 pt 7, \
     data using 1:3 title "--no-pipeline (one statement at a time)" lc rgb "#d62728" lw 2 pt 9
