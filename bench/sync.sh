# shellcheck shell=bash disable=SC2154  # $data comes from bench/run
# Two-peer sync benchmark, sourced by bench/run (which provides build, now,
# elapsed and $data). Usage: bench/run sync [large|small|mixed|delta|scale|all]
# (`all` is large, small, mixed and delta; `scale` is left out of it because
# it is long: Syncthing alone needs several minutes for it.)
#
# For each workload, peer A holds a copy of the data set and peer B starts
# empty; both run on 127.0.0.1 only. A is started first and its scan is left
# out of the timing (tessary-testpeer scans before it serves; for Syncthing
# the REST status must show the whole folder indexed); it is reported as
# W_a_scan_seconds. The clock then starts when B may begin: for Tessary at
# B's launch (its start-up, a fraction of a second, is timed); Syncthing's B
# is started with A paused and the clock starts when A is resumed, because
# its start-up runs a hashing benchmark of a few seconds. The clock stops
# when B's folder lists the same relative paths with the same sizes as A's
# (polled every 0.2 s; a temporary file left on B counts as not done). A
# `diff -r` then checks the content, untimed. `delta`
# runs on the peers left by `large`: one byte in the middle of the 1 GiB file
# changes on A, and the clock runs until B's copy is identical again (this
# includes A noticing the change through its watcher).
#
# `scale` is 100,000 files of 100 bytes in 1,000 directories. After its
# initial sync (timed as above) the peers get up to 60 s to go quiet, like
# before delta (the wait is printed as scale_settle_seconds), then 60 s pass
# with nothing changing, then one file changes on A and the clock runs until
# B's copy is byte-equal (polled every 0.05 s).
#
# Figures per workload W (Syncthing's carry a "syncthing_" prefix):
#   W_seconds, W_mb_per_s (decimal MB of the data set, or of the changed
#   file for delta), W_files_per_s, W_cpu_seconds (user+sys of both peer
#   processes over the timed interval, from /proc/PID/stat),
#   W_wire_bytes_a_to_b / W_wire_bytes_b_to_a (TCP payload between the two
#   peers, TLS included; NA when no connection could be seen, see
#   wire_sample), W_identical, and on a timeout ($BENCH_TIMEOUT, default
#   1200 s per workload) W_timeout=1, NA timings and what B had by then.
#   W_max_rss_kb_a / W_max_rss_kb_b: each peer's peak resident memory
#   (VmHWM of the process that syncs; for Syncthing a child it runs, if any,
#   rather than a monitor parent), and the larger as W_max_rss_kb. The peak
#   counts from the peer's start (so A's scan is in it) for a workload on
#   fresh peers; delta reuses large's peers, so their peaks are reset
#   (/proc/PID/clear_refs "5") when its clock starts.
# scale also prints, per peer (_a, _b) and the larger without a suffix:
#   scale_idle_cpu_s_per_min (user+sys CPU seconds over the 60 idle seconds,
#   scaled to exactly one minute), scale_idle_rss_kb (VmRSS at the end of
#   them); and scale_change_seconds, scale_change_identical.
# With Syncthing available: speedup_vs_syncthing_W = Syncthing's seconds /
# Tessary's seconds.

sync_folder_id=f0000000-0000-4000-8000-000000000001
st_folder_id=bench
sync_timeout=${BENCH_TIMEOUT:-1200}
port_next=$(( ${BENCH_PORT:-22100} - 1 ))
clk_tck=$(getconf CLK_TCK)
delta_offset=$(( (512 << 20) + 12345 ))  # inside the middle 64 KiB block
started_pids=()
sync_work=

sync_cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do stop_pid "$pid"; done
  started_pids=()
  if [ -n "$sync_work" ] && [ "${BENCH_KEEP:-0}" != 1 ]; then rm -rf "$sync_work"; fi
}

# A child process that has not exited (a zombie has, but kill -0 still
# finds it until it is reaped).
alive() {
  local st
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

# SIGTERM, then up to 30 s for the process to end, then SIGKILL.
stop_pid() {
  local pid=$1 i
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do alive "$pid" || break; sleep 0.2; done
    if alive "$pid"; then
      echo "bench: pid $pid ignored SIGTERM for 30 s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
  local kept=() p
  for p in "${started_pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  started_pids=("${kept[@]}")
}

# Sets PORT to a loopback TCP port no socket uses right now; never the same
# one twice in a run, so sockets in TIME_WAIT cannot get in the way.
next_port() {
  while :; do
    port_next=$((port_next + 1))
    if [ -z "$(ss -Htan "( sport = :$port_next )")" ]; then
      PORT=$port_next
      return
    fi
  done
}

# User+system CPU seconds the process and its children (Syncthing runs as
# a monitor process and a child) have used so far, all threads included.
cpu_seconds() {
  local p
  for p in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    sed 's/.*) //' "/proc/$p/stat" 2>/dev/null || true
  done | awk -v t="$clk_tck" '{ s += $12 + $13 } END { printf "%.2f", s / t }'
}

# The process that does a peer's work: PID itself, or the child it runs
# when it is a monitor (Syncthing without --no-restart).
worker_pid() {
  local child
  child=$(ps -o pid= --ppid "$1" 2>/dev/null | head -n1 | tr -d ' ')
  if [ -n "$child" ]; then echo "$child"; else echo "$1"; fi
}

# status_kb PID FIELD: a "kB" line of /proc/PID/status (VmHWM, VmRSS); NA
# when the process is gone.
status_kb() {
  awk -v f="$2:" '$1 == f { print $2; found = 1 } END { if (!found) print "NA" }' \
    "/proc/$1/status" 2>/dev/null || echo NA
}

# Starts a new peak: VmHWM drops to the current resident size.
rss_peak_reset() { echo 5 >"/proc/$(worker_pid "$1")/clear_refs" 2>/dev/null || true; }

# per_peer NAME A B: NAME_a, NAME_b and the larger as NAME.
per_peer() {
  echo "${1}_a=$2"
  echo "${1}_b=$3"
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {
    if (a == "NA" || b == "NA") print n "=NA"; else print n "=" (a + 0 > b + 0 ? a : b)
  }'
}

# Relative path and size of every regular file: equal listings are the cheap
# test for "B has everything", and also mean no temporary file is left on B.
listing() { (cd "$1" && find . -type f -printf '%P %s\n' 2>/dev/null | LC_ALL=C sort | md5sum); }

# Bytes on the wire, from the kernel's per-socket TCP counters (ss -tin).
# Only A's ends of the connections between the peers are read, each
# connection once: A's accepted sockets (local port = A's port) and the ones
# A dialled (remote port = B's port). bytes_acked is what A sent, and
# bytes_received what A got. A counter is lost when its connection closes,
# so every poll samples all of them and keeps the last value seen: a
# connection opened and closed between two samples (0.2 s apart) would be
# missed, which the long-lived connections of both programs make
# negligible. If no connection was ever seen the figures are NA. (Counters
# stay text in awk: mawk would print large numbers in exponent form.)
declare -A wire_tx=() wire_rx=() wire_base_tx=() wire_base_rx=()
wire_ports=
wire_reset() {
  wire_tx=()
  wire_rx=()
  wire_base_tx=()
  wire_base_rx=()
  wire_ports="$1 $2"
}
wire_sample() {
  [ -n "$wire_ports" ] || return 0
  local pa pb key tx rx
  read -r pa pb <<<"$wire_ports"
  while read -r key tx rx; do
    wire_tx[$key]=$tx
    wire_rx[$key]=$rx
  done < <(ss -Htin "( sport = :$pa or dport = :$pb )" 2>/dev/null | awk '
    /^[^ \t]/ { if (key != "") print key, tx, rx; key = $(NF - 1) "-" $NF; tx = "0"; rx = "0"; next }
    {
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^bytes_acked:/) { sub(/^bytes_acked:/, "", $i); tx = $i }
        if ($i ~ /^bytes_received:/) { sub(/^bytes_received:/, "", $i); rx = $i }
      }
    }
    END { if (key != "") print key, tx, rx }')
}
# Starts a new interval: what the connections carried so far is left out.
wire_mark() {
  local k
  wire_base_tx=()
  wire_base_rx=()
  for k in "${!wire_tx[@]}"; do
    wire_base_tx[$k]=${wire_tx[$k]}
    wire_base_rx[$k]=${wire_rx[$k]}
  done
}
wire_print() {
  local w=$1 k a=0 b=0
  if [ ${#wire_tx[@]} -eq 0 ]; then
    echo "${w}_wire_bytes_a_to_b=NA"
    echo "${w}_wire_bytes_b_to_a=NA"
    return
  fi
  for k in "${!wire_tx[@]}"; do
    a=$((a + wire_tx[$k] - ${wire_base_tx[$k]:-0}))
    b=$((b + wire_rx[$k] - ${wire_base_rx[$k]:-0}))
  done
  echo "${w}_wire_bytes_a_to_b=$a"
  echo "${w}_wire_bytes_b_to_a=$b"
}

# wait_synced CHEAP FULL: polls the command CHEAP every 0.2 s (sampling the
# wire counters too) until it succeeds; the elapsed time since $t0 at that
# moment goes to SYNC_SECONDS. Then FULL (untimed) must succeed too, else
# polling goes on. Returns 1 after $sync_timeout seconds.
wait_synced() {
  local cheap=$1 full=$2 t
  while :; do
    wire_sample
    if $cheap; then
      t=$(elapsed "$t0")
      if $full; then
        SYNC_SECONDS=$t
        return 0
      fi
    fi
    if awk -v a="$t0" -v b="$(now)" -v l="$sync_timeout" 'BEGIN { exit !(b - a > l) }'; then
      return 1
    fi
    sleep "${sync_poll:-0.2}"
  done
}

folders_listed_equal() { [ "$(listing "$peer_b_dir")" = "$want_listing" ]; }
folders_identical() { diff -r "$peer_a_dir" "$peer_b_dir" >/dev/null 2>&1; }
delta_byte_arrived() {
  [ "$(od -An -tu1 -j "$delta_offset" -N1 "$peer_b_dir/large.bin" 2>/dev/null | tr -d ' ')" = "$delta_new" ] &&
    [ "$(listing "$peer_b_dir")" = "$want_listing" ]
}
delta_identical() { cmp -s "$peer_a_dir/large.bin" "$peer_b_dir/large.bin"; }
scale_file=d0500/f050017.dat  # one of the generated files
scale_file_arrived() { cmp -s "$peer_a_dir/$scale_file" "$peer_b_dir/$scale_file"; }

# Waits (up to 60 s) until the two peers use less than 5% of a core between
# them over a second: after a sync, B may still rescan what it received.
# Sets SETTLE_SECONDS to the wait.
settle() {
  local i c0 c1 t
  t=$(now)
  SETTLE_SECONDS=60
  for ((i = 0; i < 60; i++)); do
    c0=$(awk -v a="$(cpu_seconds "$pid_a")" -v b="$(cpu_seconds "$pid_b")" 'BEGIN { print a + b }')
    sleep 1
    c1=$(awk -v a="$(cpu_seconds "$pid_a")" -v b="$(cpu_seconds "$pid_b")" 'BEGIN { print a + b }')
    if awk -v a="$c0" -v b="$c1" 'BEGIN { exit !(b - a < 0.05) }'; then
      SETTLE_SECONDS=$(elapsed "$t")
      return 0
    fi
  done
}

# report PREFIX W FILES BYTES: the figures of one finished (or timed-out)
# workload; $cpu_a0/$cpu_b0 are the CPU seconds at the start of the interval.
report() {
  local p=$1 w=$2 files=$3 bytes=$4 ok=$5
  local cpu
  cpu=$(awk -v a="$(cpu_seconds "$pid_a")" -v b="$(cpu_seconds "$pid_b")" \
    -v a0="$cpu_a0" -v b0="$cpu_b0" 'BEGIN { printf "%.2f", a - a0 + b - b0 }')
  wire_sample
  echo "${p}${w}_files=$files"
  echo "${p}${w}_bytes=$bytes"
  if [ "$ok" = 1 ]; then
    echo "${p}${w}_seconds=$SYNC_SECONDS"
    awk -v p="$p$w" -v s="$SYNC_SECONDS" -v f="$files" -v b="$bytes" 'BEGIN {
      printf "%s_mb_per_s=%.1f\n", p, b / 1e6 / s
      printf "%s_files_per_s=%.1f\n", p, f / s
    }'
  else
    echo "${p}${w}_timeout=1"
    echo "${p}${w}_seconds=NA"
    echo "${p}${w}_mb_per_s=NA"
    echo "${p}${w}_files_per_s=NA"
    echo "${p}${w}_b_files_at_timeout=$(find "$peer_b_dir" -type f 2>/dev/null | wc -l)"
    echo "${p}${w}_b_bytes_at_timeout=$(find "$peer_b_dir" -type f -printf '%s\n' 2>/dev/null |
      awk '{ s += $1 } END { printf "%.0f\n", s }')"
  fi
  echo "${p}${w}_cpu_seconds=$cpu"
  per_peer "${p}${w}_max_rss_kb" "$(status_kb "$(worker_pid "$pid_a")" VmHWM)" \
    "$(status_kb "$(worker_pid "$pid_b")" VmHWM)"
  wire_print "${p}${w}"
  echo "${p}${w}_identical=$ok"
  eval "result_${p}${w}=\${SYNC_SECONDS:-NA}"
  [ "$ok" = 1 ] || eval "result_${p}${w}=NA"
}

# Copies data set $1 to a fresh $2 (A's folder): the benchmark changes A's
# copy (delta), never the data set. Written back to disk before timing.
prepare_a() {
  rm -rf "$2"
  mkdir -p "$2"
  cp -a "$data/$1/." "$2/"
  sync
}

# Runs one program on workload W (large also does delta when $do_delta=1).
# $1: tessary or syncthing.
run_workload() {
  local impl=$1 w=$2 p=
  [ "$impl" = syncthing ] && p=syncthing_
  local dir="$sync_work/$impl-$w"
  rm -rf "$dir"
  mkdir -p "$dir"
  peer_a_dir="$dir/a-folder"
  peer_b_dir="$dir/b-folder"
  prepare_a "$w" "$peer_a_dir"
  mkdir -p "$peer_b_dir"
  want_listing=$(listing "$peer_a_dir")
  local files bytes
  files=$(find "$peer_a_dir" -type f | wc -l)
  bytes=$(find "$peer_a_dir" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')

  local started=0
  if [ "$impl" = tessary ]; then
    tessary_start "$dir" && started=1
  else
    syncthing_start "$dir" "$files" && started=1
  fi
  if [ "$started" = 0 ]; then
    local pid
    for pid in "${started_pids[@]}"; do stop_pid "$pid"; done
    return 1
  fi
  echo "${p}${w}_a_scan_seconds=$a_scan_seconds"

  local ok=1
  SYNC_SECONDS=
  wait_synced folders_listed_equal folders_identical || ok=0
  report "$p" "$w" "$files" "$bytes" "$ok"

  if [ "$w" = large ] && [ "${do_delta:-0}" = 1 ]; then
    if [ "$ok" = 1 ]; then
      settle
      local old
      old=$(od -An -tu1 -j "$delta_offset" -N1 "$peer_a_dir/large.bin" | tr -d ' ')
      delta_new=$((255 - old))
      want_listing=$(listing "$peer_a_dir")  # same names and sizes as before
      wire_sample
      wire_mark
      rss_peak_reset "$pid_a"
      rss_peak_reset "$pid_b"
      cpu_a0=$(cpu_seconds "$pid_a")
      cpu_b0=$(cpu_seconds "$pid_b")
      t0=$(now)
      # shellcheck disable=SC2059  # the format is the one byte to write
      printf "\\$(printf %03o "$delta_new")" |
        dd of="$peer_a_dir/large.bin" bs=1 seek="$delta_offset" conv=notrunc status=none
      SYNC_SECONDS=
      ok=1
      wait_synced delta_byte_arrived delta_identical || ok=0
      report "$p" delta 1 "$bytes" "$ok"
    else
      echo "${p}delta_skipped=1"
    fi
  fi
  if [ "$w" = scale ]; then
    if [ "$ok" = 1 ]; then
      scale_idle_and_change "$p"
    else
      echo "${p}scale_idle_skipped=1"
    fi
  fi
  stop_pid "$pid_b"
  stop_pid "$pid_a"
  if [ "${BENCH_KEEP:-0}" != 1 ]; then rm -rf "$peer_a_dir" "$peer_b_dir"; fi
}

# After scale's initial sync: a minute with nothing changing, then one file
# changed on A. $1: the figures' prefix.
scale_idle_and_change() {
  local p=$1 wa wb ca0 cb0 ca1 cb1 t
  settle
  echo "${p}scale_settle_seconds=$SETTLE_SECONDS"
  wa=$(worker_pid "$pid_a")
  wb=$(worker_pid "$pid_b")
  t=$(now)
  ca0=$(cpu_seconds "$pid_a")
  cb0=$(cpu_seconds "$pid_b")
  sleep 60
  ca1=$(cpu_seconds "$pid_a")
  cb1=$(cpu_seconds "$pid_b")
  local minutes
  minutes=$(awk -v s="$(elapsed "$t")" 'BEGIN { print s / 60 }')
  per_peer "${p}scale_idle_cpu_s_per_min" \
    "$(awk -v a="$ca0" -v b="$ca1" -v m="$minutes" 'BEGIN { printf "%.3f", (b - a) / m }')" \
    "$(awk -v a="$cb0" -v b="$cb1" -v m="$minutes" 'BEGIN { printf "%.3f", (b - a) / m }')"
  per_peer "${p}scale_idle_rss_kb" "$(status_kb "$wa" VmRSS)" "$(status_kb "$wb" VmRSS)"

  t0=$(now)
  # Same size, new content: only the content tells the versions apart.
  printf '%099d\n' "$RANDOM$RANDOM" >"$peer_a_dir/$scale_file"
  SYNC_SECONDS=
  local ok=1
  sync_poll=0.05 wait_synced scale_file_arrived true || ok=0
  if [ "$ok" = 1 ]; then
    echo "${p}scale_change_seconds=$SYNC_SECONDS"
    eval "result_${p}scale_change=\$SYNC_SECONDS"
  else
    echo "${p}scale_change_seconds=NA"
    eval "result_${p}scale_change=NA"
  fi
  echo "${p}scale_change_identical=$ok"
}

# 100,000 files of 100 bytes, 100 in each of 1,000 directories; every file's
# content differs.
generate_scale() {
  local dir=$1
  rm -rf "$dir.tmp"
  mkdir -p "$dir.tmp"
  perl -e '
    my $root = shift;
    for my $d (0 .. 999) {
      my $dir = sprintf("%s/d%04d", $root, $d);
      mkdir $dir or die "mkdir $dir: $!";
      for my $f (0 .. 99) {
        my $n = $d * 100 + $f;
        my $path = sprintf("%s/f%06d.dat", $dir, $n);
        open(my $fh, ">", $path) or die "open $path: $!";
        print $fh sprintf("%-99s
", "scale file $n " . ("x" x ($n % 50)));
        close($fh) or die "close $path: $!";
      }
    }' "$dir.tmp"
  rm -rf "$dir"
  mv "$dir.tmp" "$dir"
}

# ---- Tessary: two tessary-testpeer processes ----

# tp_launch DATA PORT [ARGS...]: starts a testpeer; sets TP_PID, and
# TP_ID/TP_KEY from the one line it prints once it serves.
tp_launch() {
  local d=$1 port=$2 i line
  shift 2
  mkdir -p "$d"
  # A previous launch's line must not pass for this one's: the new process
  # truncates the file only once it runs.
  rm -f "$d/stdout"
  "$testpeer" --data "$d" --listen "127.0.0.1:$port" "$@" >"$d/stdout" 2>"$d/stderr" &
  TP_PID=$!
  started_pids+=("$TP_PID")
  # Scanning a large folder happens before serving: allow the whole timeout.
  for ((i = 0; i < sync_timeout * 5; i++)); do
    line=$(head -n1 "$d/stdout" 2>/dev/null) || line=
    if [[ $line =~ ^device=([^ ]+)\ key=([^ ]+)$ ]]; then
      TP_ID=${BASH_REMATCH[1]}
      TP_KEY=${BASH_REMATCH[2]}
      return 0
    fi
    if ! alive "$TP_PID"; then
      echo "bench: tessary-testpeer exited early; its stderr:" >&2
      tail -n 20 "$d/stderr" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "bench: tessary-testpeer did not start" >&2
  return 1
}

tessary_start() {
  local dir=$1 port_a port_b id_a key_a id_b key_b
  next_port; port_a=$PORT
  next_port; port_b=$PORT
  # First starts only create the identities, which persist in the data dirs.
  tp_launch "$dir/a-data" "$port_a" || return 1
  id_a=$TP_ID; key_a=$TP_KEY
  stop_pid "$TP_PID"
  tp_launch "$dir/b-data" "$port_b" || return 1
  id_b=$TP_ID; key_b=$TP_KEY
  stop_pid "$TP_PID"

  wire_reset "$port_a" "$port_b"
  local t
  t=$(now)
  tp_launch "$dir/a-data" "$port_a" --folder "$sync_folder_id=$peer_a_dir" \
    --pair "$id_b=$key_b" --share "$sync_folder_id=$id_b" --sync "$id_b@127.0.0.1:$port_b" ||
    return 1
  pid_a=$TP_PID
  a_scan_seconds=$(elapsed "$t")
  cpu_a0=$(cpu_seconds "$pid_a")
  cpu_b0=0
  t0=$(now)
  # B is timed from its launch: its own start-up is part of the sync.
  tp_launch "$dir/b-data" "$port_b" --folder "$sync_folder_id=$peer_b_dir" \
    --pair "$id_a=$key_a" --share "$sync_folder_id=$id_a" --sync "$id_a@127.0.0.1:$port_a" ||
    return 1
  pid_b=$TP_PID
}

# ---- Syncthing: two instances on loopback ----

# Makes Syncthing available if it can: Debian's package, installed only when
# running as root. Returns 1 (comparison skipped) otherwise.
syncthing_available() {
  [ "${BENCH_SYNCTHING:-1}" != 0 ] || return 1
  if ! command -v syncthing >/dev/null || ! command -v curl >/dev/null; then
    [ "$(id -u)" -eq 0 ] || return 1
    local install=(apt-get install -y -qq --no-install-recommends syncthing curl)
    if ! DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null 2>&1; then
      apt-get update -qq >/dev/null 2>&1 || return 1
      DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null 2>&1 || return 1
    fi
  fi
  command -v syncthing >/dev/null && command -v curl >/dev/null
}

# st_config HOME NAME SELF_ID SELF_PORT GUI_PORT OTHER_ID OTHER_PORT FOLDER KEY
#   OTHER_PAUSED
# Everything that would leave the machine is off: global and local discovery,
# relays, NAT traversal, STUN, usage and crash reporting, upgrades. Both
# devices know each other at tcp://127.0.0.1:PORT and share one
# send-receive folder watched for changes (1 s delay).
st_config() {
  local home=$1 name=$2 self=$3 sport=$4 gport=$5 other=$6 oport=$7 folder=$8 key=$9
  local paused=${10}
  cat >"$home/config.xml" <<EOF
<configuration version="36">
    <folder id="$st_folder_id" label="bench" path="$folder" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="true" fsWatcherDelayS="1" ignorePerms="false" autoNormalize="true">
        <filesystemType>basic</filesystemType>
        <device id="$self" introducedBy=""></device>
        <device id="$other" introducedBy=""></device>
        <markerName>.stfolder</markerName>
    </folder>
    <device id="$self" name="$name" compression="metadata" introducer="false">
        <address>dynamic</address>
    </device>
    <device id="$other" name="other" compression="metadata" introducer="false">
        <address>tcp://127.0.0.1:$oport</address>
        <paused>$paused</paused>
    </device>
    <gui enabled="true" tls="false">
        <address>127.0.0.1:$gport</address>
        <apikey>$key</apikey>
    </gui>
    <options>
        <listenAddress>tcp://127.0.0.1:$sport</listenAddress>
        <globalAnnounceEnabled>false</globalAnnounceEnabled>
        <localAnnounceEnabled>false</localAnnounceEnabled>
        <relaysEnabled>false</relaysEnabled>
        <natEnabled>false</natEnabled>
        <reconnectionIntervalS>5</reconnectionIntervalS>
        <startBrowser>false</startBrowser>
        <urAccepted>-1</urAccepted>
        <urSeen>3</urSeen>
        <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
        <crashReportingEnabled>false</crashReportingEnabled>
        <stunKeepaliveStartS>0</stunKeepaliveStartS>
        <stunKeepaliveMinS>0</stunKeepaliveMinS>
        <announceLANAddresses>false</announceLANAddresses>
    </options>
</configuration>
EOF
}

# st_get GUI_PORT KEY PATH: one REST call (loopback only).
st_get() {
  curl -fsS --max-time 5 -H "X-API-Key: $2" "http://127.0.0.1:$1$3" 2>/dev/null
}

# st_launch HOME LOG: sets ST_PID.
st_launch() {
  STNORESTART=1 STNOUPGRADE=1 STNODEFAULTFOLDER=1 syncthing serve --home="$1" --no-browser \
    --no-restart --no-upgrade --logfile=- --logflags=3 >"$2" 2>&1 &
  ST_PID=$!
  started_pids+=("$ST_PID")
}

syncthing_start() {
  local dir=$1 files=$2 pa pb ga gb id_a id_b
  next_port; pa=$PORT
  next_port; pb=$PORT
  next_port; ga=$PORT
  next_port; gb=$PORT
  st_key=bench-$RANDOM$RANDOM$RANDOM
  syncthing generate --home="$dir/st-a" --no-default-folder --skip-port-probing >/dev/null 2>&1
  syncthing generate --home="$dir/st-b" --no-default-folder --skip-port-probing >/dev/null 2>&1
  id_a=$(syncthing serve --home="$dir/st-a" --device-id 2>/dev/null)
  id_b=$(syncthing serve --home="$dir/st-b" --device-id 2>/dev/null)
  # B starts with A paused, so its start-up (which includes a hashing
  # benchmark of a few seconds) is not timed; resuming A starts the clock.
  st_config "$dir/st-a" a "$id_a" "$pa" "$ga" "$id_b" "$pb" "$peer_a_dir" "$st_key" false
  st_config "$dir/st-b" b "$id_b" "$pb" "$gb" "$id_a" "$pa" "$peer_b_dir" "$st_key" true
  mkdir -p "$peer_a_dir/.stfolder" "$peer_b_dir/.stfolder"

  wire_reset "$pa" "$pb"
  local t status i
  t=$(now)
  st_launch "$dir/st-a" "$dir/st-a.log"
  pid_a=$ST_PID
  # A has scanned when its folder is idle with every file indexed (its byte
  # count also has 128 per directory, so files are what is compared).
  for ((i = 0; ; i++)); do
    status=$(st_get "$ga" "$st_key" "/rest/db/status?folder=$st_folder_id" | tr -d ' \n') || true
    if [[ $status == *'"state":"idle"'* && $status =~ \"localFiles\":${files}[,}] ]]; then
      break
    fi
    if ! alive "$pid_a" || ((i > sync_timeout * 5)); then
      echo "bench: Syncthing A did not finish its scan; log:" >&2
      tail -n 20 "$dir/st-a.log" >&2
      return 1
    fi
    sleep 0.2
  done
  a_scan_seconds=$(elapsed "$t")
  st_launch "$dir/st-b" "$dir/st-b.log"
  pid_b=$ST_PID
  for ((i = 0; ; i++)); do
    status=$(st_get "$gb" "$st_key" "/rest/db/status?folder=$st_folder_id" | tr -d ' \n') || true
    [[ $status == *'"state":"idle"'* ]] && break
    if ! alive "$pid_b" || ((i > 300)); then
      echo "bench: Syncthing B did not start; log:" >&2
      tail -n 20 "$dir/st-b.log" >&2
      return 1
    fi
    sleep 0.2
  done
  cpu_a0=$(cpu_seconds "$pid_a")
  cpu_b0=$(cpu_seconds "$pid_b")
  t0=$(now)
  if ! curl -fsS --max-time 5 -X POST -H "X-API-Key: $st_key" \
    "http://127.0.0.1:$gb/rest/system/resume?device=$id_a" >/dev/null; then
    echo "bench: could not resume A on Syncthing B" >&2
    return 1
  fi
}

sync_bench() {
  local which=$1 list
  case "$which" in
    large | small | mixed) list=("$which"); do_delta=0 ;;
    delta) list=(large); do_delta=1 ;;
    scale) list=(scale); do_delta=0 ;;
    all) list=(large small mixed); do_delta=1 ;;
    *) echo "usage: bench/run sync [large|small|mixed|delta|scale|all]" >&2; exit 2 ;;
  esac
  build tessary-testpeer tessary-bench-scan
  testpeer=$PWD/build/release/tools/tessary-testpeer
  local gen=build/release/bench/tessary-bench-scan w
  for w in "${list[@]}"; do
    case "$w" in
      large) [ -f "$data/large/large.bin" ] || "$gen" generate "$data/large" large ;;
      small) [ -f "$data/small/dir99/file99.dat" ] || "$gen" generate "$data/small" small ;;
      mixed) [ -f "$data/mixed/d19/nested/m1999.dat" ] || "$gen" generate "$data/mixed" mixed ;;
      scale) [ -f "$data/scale/d0999/f099999.dat" ] || generate_scale "$data/scale" ;;
    esac
  done
  local st=0
  syncthing_available && st=1
  echo "syncthing_available=$st"
  [ "$st" = 1 ] && echo "syncthing_version=$(syncthing --version | awk '{ print $2 }')"

  sync_work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-bench-sync.XXXXXX")
  trap sync_cleanup EXIT
  trap 'exit 130' INT TERM
  for w in "${list[@]}"; do
    run_workload tessary "$w" || echo "${w}_failed=1"
    if [ "$st" = 1 ]; then
      run_workload syncthing "$w" || echo "syncthing_${w}_failed=1"
    fi
  done
  [ "$st" = 1 ] || return 0
  local names=("${list[@]}")
  [ "$do_delta" = 1 ] && names+=(delta)
  [ "${list[0]}" = scale ] && names+=(scale_change)
  for w in "${names[@]}"; do
    local ours theirs
    eval "ours=\${result_${w}:-NA} theirs=\${result_syncthing_${w}:-NA}"
    if [ "$ours" = NA ] || [ "$theirs" = NA ]; then
      echo "speedup_vs_syncthing_${w}=NA"
    else
      awk -v w="$w" -v o="$ours" -v t="$theirs" 'BEGIN { printf "speedup_vs_syncthing_%s=%.2f\n", w, t / o }'
    fi
  done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "work_dir=$sync_work"; fi
}
