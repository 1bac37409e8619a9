# The plot of docs/performance.md from the load program's CSV:
#   gnuplot -e "data='docs/performance-data.csv'; out='docs/performance.png'" docs/performance.gp
# Left: remote throughput with the 10 us function against workers (Linux
# rows), beside the hand-off floor and the bare cores. Right: local round
# trips, p50 and p99, Linux and Wine rows.
set datafile separator ","
set terminal pngcairo size 1200,480 font "sans,10"
set output out
set multiplot layout 1,2
set title "Remote channel, 10 us function (Linux): throughput against workers"
set xlabel "workers"
set ylabel "thousand requests per second"
set key top left
set grid
set xtics (1,2,4,5,8,15)
sel(s) = sprintf("< awk -F, '$13==\"linux\" && $1==\"remote\" && $2==\"%s\" && $4==10 && $5>1' %s", s, data)
one = system(sprintf("awk -F, '$13==\"linux\" && $1==\"remote\" && $2==\"proxy\" && $3==1 && $4==10 && $5>1 {print $7}' %s", data)) + 0
plot sel("proxy") using 3:($7/1000) with linespoints lw 2 pt 7 title "proxy", \
     sel("floor-handoff") using 3:($7/1000) with linespoints lw 2 pt 5 title "floor: bare hand-off, same queues", \
     sel("floor-cores") using 3:($7/1000) with linespoints lw 1 pt 4 title "floor: bare cores, no hand-off", \
     sel("proxy") using 3:(0.8*$3*one/1000) with lines dt 2 lw 1 title "target: 0.8 x N x proxy with 1 worker"
set title "Local channel: round trip with cached answer pipes"
set xlabel "tools at once"
set ylabel "microseconds (log)"
set xtics (1,4,16)
set xrange [0:17]
set logscale y
loc(p, s) = sprintf("< awk -F, '$13==\"%s\" && $1==\"local\" && $2==\"%s\"' %s", p, s, data)
plot loc("linux", "proxy") using 3:8 with linespoints lw 2 pt 7 lc 1 title "Linux proxy p50", \
     loc("linux", "floor-raw") using 3:8 with linespoints lw 2 pt 5 lc 2 title "Linux raw three hops p50", \
     loc("linux", "proxy") using 3:10 with linespoints lw 1 pt 6 lc 1 dt 2 title "Linux proxy p99", \
     loc("linux", "floor-raw") using 3:10 with linespoints lw 1 pt 4 lc 2 dt 2 title "Linux raw p99", \
     loc("windows", "proxy") using 3:8 with linespoints lw 2 pt 9 lc 3 title "Wine proxy p50", \
     loc("windows", "floor-raw") using 3:8 with linespoints lw 2 pt 11 lc 4 title "Wine raw three hops p50"
unset multiplot
