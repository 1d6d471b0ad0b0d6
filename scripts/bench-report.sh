#!/usr/bin/env bash
# Builds the benchmarks (a RelWithDebInfo build in BUILD_DIR, default
# build-bench) and prints one markdown table: each figure beside its reference,
# measured in the same run, with the machine it ran on. The upload rows run the
# shipped program in the virtual adapter's private namespace (needs root).
# Takes about a minute; a busy machine shows in the figures, so the load
# average before and after is printed with them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}

BUILD_DIR=$BUILD_DIR scripts/build.sh -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bench="$BUILD_DIR/bench"

load() { cut -d' ' -f1-3 /proc/loadavg; }
model=$(lscpu | sed -n 's/^Model name: *//p' | head -n1)
echo "Machine: ${model:-unknown CPU}, $(nproc) cores ($(lscpu | sed -n 's/^Thread(s) per core: *//p') thread(s) per core), $(uname -sr)"
echo "Load average before: $(load)"
echo
echo "| Measurement | Figure | Value | Reference (same run) |"
echo "|---|---|---|---|"
"$bench/flasher_upload_bench"
"$bench/link_bench"
# The update loop's own benchmark prints a table of its own: a header line that
# starts with "loop", then one line per loop (the library's, the reference
# transmitter) and machine state. Each of its columns becomes a row here, the
# library's figure beside the reference's; its other lines are left out.
"$bench/cadence_bench" 2>/dev/null | awk '
  /^loop +machine/ { n = split($0, names, /   */); header = 1; next }
  header && ($1 == "library" || $1 == "reference") {
    split($0, cells, /   */)
    machine = cells[2]
    if (!(machine in seen)) { seen[machine] = 1; order[++machines] = machine }
    for (i = 3; i <= n; i++) value[$1, machine, i] = cells[i]
    next
  }
  /^CPU %:/ { note = $0 }
  END {
    if (!header) { print "| update loop, 14 drives | cadence_bench | its table was not found | |"; exit }
    for (m = 1; m <= machines; m++)
      for (i = 3; i <= n; i++) {
        machine = order[m]
        name = names[i]; gsub(/\|/, "\\|", name)
        printf "| update loop, 14 drives, machine %s | %s | %s | reference transmitter %s |\n", machine, name,
               value["library", machine, i], value["reference", machine, i]
      }
    if (note != "") printf "| update loop, 14 drives | (note) | %s | |\n", note
  }'
"$bench/group_bench" --rows 10
"$bench/crc_bench"
# tessel flash --all over two adapters beside one (the Python module of the same build).
/usr/bin/python3 bench/flash_buses_bench.py "$BUILD_DIR"
echo
echo "Load average after: $(load)"
