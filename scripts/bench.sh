#!/usr/bin/env bash
# Runs every benchmark and the HTTP load check, and prints one table:
# benchmark, ours, raw baseline, ratio (our time over the baseline's: above 1
# is slower than the raw library doing the same work).
#
# As root on Debian bookworm: installs what the benchmarks need beyond the
# test set-up (wrk), builds optimised in ./build-bench and runs every program
# in bench/. Figures depend on the machine and its load; the HTTP check pins
# the server and wrk to separate cores when there are at least 4.
#
#   bash scripts/bench.sh [--quick]   # --quick: shorter runs, smaller maps
#
# The localnet sweep (bench/localnet_bench) reads LOCALNET_BENCH_SECONDS and
# LOCALNET_BENCH_PORTS ("LOW-HIGH") among others; see that program.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

bash scripts/install-deps.sh
extra=()
command -v wrk >/dev/null || extra+=(wrk)
command -v python3 >/dev/null || extra+=(python3)
if [ "${#extra[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${extra[@]}"
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target bench/all

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

min_time=()
if [ "$quick" = 1 ]; then
  min_time=(--benchmark_min_time=0.05)
  export PROOF_MAP_BENCH_MAX_ENTRIES=100000
  export LOCALNET_BENCH_SECONDS=8
fi

for program in build-bench/bench/*; do
  name=$(basename "$program")
  [ -x "$program" ] && [ -f "bench/$name.cpp" ] || continue
  [ "$name" = api_load_server ] || [ "$name" = explorer_load_server ] && continue
  echo "== $name" >&2
  if ! "$program" "${min_time[@]}" --benchmark_format=json --benchmark_out="$out/$name.json" \
    --benchmark_out_format=json >/dev/null; then
    echo "$name failed" >&2
    echo "$name" >>"$out/failed"
  fi
done

for connections in 64 256; do
  echo "== HTTP load, $connections connections" >&2
  API_LOAD_CONNECTIONS=$connections bash bench/api_load.sh build-bench/bench/api_load_server \
    | tee "$out/http-$connections.txt" | grep -E '^(CPUs|requests/s|p99|FLAG)' >&2 || true
done

echo "== Explorer HTTP load, 64 connections" >&2
bash bench/explorer_load.sh build-bench/bench/explorer_load_server \
  | tee "$out/explorer-http.txt" | grep -E '^(CPUs|GET|POST)' >&2 || true

# Pairs of (program, ours, raw baseline): benchmark families, matched on the
# same arguments; a baseline without arguments serves every argument.
python3 - "$out" <<'PY'
import json, os, re, sys

out = sys.argv[1]
PAIRS = {
    "crypto_bench": [("BM_sign", "BM_sign_raw_sodium"), ("BM_verify", "BM_verify_raw_sodium"),
                     ("BM_hash", "BM_hash_raw_libcrypto"), ("BM_hash_stream", "BM_hash_stream_raw_libcrypto")],
    "storage_bench": [("BM_EnginePuts", "BM_RawPuts"), ("BM_EngineGets", "BM_RawGets"),
                      ("BM_EngineIteration", "BM_RawIteration")],
    "core_messages_bench": [("BM_IntoVerified", "BM_RawVerify")],
    "core_schema_bench": [("BM_PoolThroughSchema", "BM_PoolRaw"),
                          ("BM_UpdateCountThroughSchema", "BM_UpdateCountRaw")],
    "dispatcher_bench": [("Execute/1", "RawPuts")],
    "transport_bench": [("BM_encrypt_msg", "BM_raw_encrypt"), ("BM_decode", "BM_raw_decrypt")],
    "service_runtime_bench": [("Execute", "Direct")],
    "service_api_bench": [("ServiceRoute", "PlainRoute")],
    "registry_bench": [("BM_Upload", "BM_UploadRawLibpq"), ("BM_Search", "BM_SearchRawLibpq")],
}
TO_NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}

def fmt_ns(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"

rows = []
sweep = []
for file in sorted(os.listdir(out)):
    if not file.endswith(".json"):
        continue
    program = file[:-5]
    try:
        with open(os.path.join(out, file)) as f:
            runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    except (ValueError, KeyError):
        continue
    times = {b["name"]: b["real_time"] * TO_NS[b["time_unit"]] for b in runs}
    baselines = {base for _, base in PAIRS.get(program, [])}
    # Other raw variants are baselines too, never rows of their own.
    is_baseline = lambda fam: fam in baselines or "raw" in fam.lower()
    def family(name):
        return re.split(r"[/]", name, maxsplit=1)[0]
    for b in runs:
        name = b["name"]
        fam = family(name)
        if is_baseline(fam):
            continue
        ours = times[name]
        exact = re.sub(r"/(real_time|manual_time)$", "", name)
        base_name = next((base for o, base in PAIRS.get(program, []) if o in (fam, exact)), None)
        base = None
        if base_name:
            args = "" if exact in {o for o, _ in PAIRS.get(program, [])} else name[len(fam):]
            base = times.get(base_name + re.sub(r"/(real_time|manual_time)$", "", args)) or times.get(base_name) \
                or times.get(base_name + "/real_time")
        over_raw = next((v for k, v in b.items() if k.endswith("_over_raw")), None)
        if base:
            rows.append((f"{program} {name}", fmt_ns(ours), fmt_ns(base), f"{ours / base:.2f}"))
        elif over_raw is not None:
            rows.append((f"{program} {name}", fmt_ns(ours), "raw puts, same run", f"{over_raw:.2f}"))
        elif program == "localnet_bench":
            # One step of the sweep: its own table below.
            sweep.append(b)
        else:
            rows.append((f"{program} {name}", fmt_ns(ours), "-", "-"))

if os.path.exists(os.path.join(out, "failed")):
    for program in open(os.path.join(out, "failed")).read().split():
        rows.append((f"{program}: failed", "-", "-", "-"))

for connections in (64, 256):
    path = os.path.join(out, f"http-{connections}.txt")
    if not os.path.exists(path):
        continue
    text = open(path).read()
    rps = re.search(r"^requests/s: (\S+)", text, re.M)
    p99 = re.search(r"^p99 latency: (\S+)", text, re.M)
    rows.append((f"HTTP GET, {connections} connections: requests/s", rps.group(1) if rps else "?", "-", "-"))
    rows.append((f"HTTP GET, {connections} connections: p99 latency", p99.group(1) if p99 else "?", "-", "-"))

path = os.path.join(out, "explorer-http.txt")
if os.path.exists(path):
    for m in re.finditer(r"^((?:GET|POST) .*?)\s+requests/s: (\S+)\s+p99: (\S+)$", open(path).read(), re.M):
        rows.append((f"Explorer HTTP {m.group(1)}: requests/s", m.group(2), "-", "-"))
        rows.append((f"Explorer HTTP {m.group(1)}: p99 latency", m.group(3), "-", "-"))

def print_table(header, rows):
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for r in [header, tuple("-" * w for w in widths)] + rows:
        print("  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r)))

print_table(("benchmark", "ours", "raw baseline", "ratio"), rows)

# The localnet sweep: four validator processes loaded through the explorer's
# submission route; the ratio is committed tx/s over the signature-check
# limit (processors x single-core verify/s / 4) measured in the same run.
if sweep:
    def latency(c, key):
        v = c.get(key, -1)
        return "uncommitted" if v < 0 else f"{v:.3f} s"
    table = []
    for c in sweep:
        offered = c.get("offered_tx/s", 0)
        table.append((f"{offered:.0f}" if offered > 0 else "back to back",
                      f"{c.get('sent_tx/s', 0):.0f}", f"{c.get('committed_tx/s', 0):.0f}",
                      latency(c, "p50_s"), latency(c, "p99_s"), f"{c.get('block_ms', 0):.0f}",
                      f"{c.get('tx/block', 0):.1f}", f"{c.get('refused', 0):.0f}", f"{c.get('failed', 0):.0f}",
                      f"{c.get('peak_rss_mib', 0):.0f}", f"{c.get('limit_tx/s', 0):.0f}",
                      f"{c.get('ratio', 0):.3f}"))
    print()
    print_table(("localnet offered tx/s", "sent/s", "committed/s", "p50", "p99", "block ms", "tx/block",
                 "refused (503)", "failed", "peak MiB, worst node", "limit tx/s", "ratio"), table)
PY
