#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
"""Runs the benchmark and prints two tables. The first: ns per operation for
the library, the floor, the bare call and each peer, with the ratios
library/(floor + call) and library/best peer, and allocations per operation.
The second: what each piece of a thread operation costs beyond the bare call.

Many short repetitions, interleaved at random, and each figure is the fastest
of its repetitions, all from this one run: on a shared machine a repetition
can only be slowed down by others, and the fastest agree from run to run
where medians of long repetitions do not. Progress goes to stderr.

    bench/compare.py [--binary PATH] [--repetitions N] [--min-time SECONDS] [--filter REGEX]
                     [--chart PNG]

--chart also draws the single-thread operations as a bar chart (needs
matplotlib: Debian's python3-matplotlib).
"""
import argparse
import json
import re
import subprocess
import sys
import tempfile

IMPLEMENTATIONS = ["Library", "Inline", "Call", "Log4cplus", "Log4cxx"]
ORDER = ["ThreadPushPop", "ThreadPeek", "ThreadSetExisting", "ThreadGetPresent", "ThreadGetAbsent",
         "MessageGet", "LayoutGet", "InternalGet", "GlobalGet", "GlobalSet", "GlobalPushPop", "GlobalPeek",
         "ThreadLifecycle", "HandOff", "Adoption", "CoroutineResumption", "EventCapture", "EventReads"]
PEERS = ["Log4cplus", "Log4cxx"]
NAME = re.compile(r"^BM_(?P<workload>\w+)<(?P<impl>\w+)>(?P<args>/.*)?$")


def run(binary, repetitions, min_time, name_filter):
    """Runs the benchmark, showing on stderr how many runs are done."""
    listed = subprocess.run([binary, "--benchmark_list_tests=true", f"--benchmark_filter={name_filter}"],
                            check=True, capture_output=True, text=True).stdout.split()
    total = len(listed) * repetitions
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        command = [
            binary,
            f"--benchmark_repetitions={repetitions}",
            "--benchmark_enable_random_interleaving=true",
            f"--benchmark_min_time={min_time}",
            f"--benchmark_filter={name_filter}",
            f"--benchmark_out={report.name}",
            "--benchmark_out_format=json",
            "--benchmark_color=false",
        ]
        done = 0
        with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as process:
            for line in process.stdout:
                if line.startswith("BM_") and not re.search(r"_(mean|median|stddev|cv)\b", line):
                    done += 1
                    print(f"\r{done} of {total} runs measured", end="", file=sys.stderr, flush=True)
        print(file=sys.stderr)
        if process.returncode != 0:
            raise subprocess.CalledProcessError(process.returncode, command)
        return json.load(open(report.name))


def fastest(report):
    """{workload: {impl: (ns, allocs)}}, each from its fastest repetition."""
    table = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        match = NAME.match(entry["run_name"])
        if not match:
            continue
        workload = match["workload"] + (match["args"] or "").replace("/real_time", "")
        seconds = entry["real_time"] if "real_time" in entry["run_name"] else entry["cpu_time"]
        results = table.setdefault(workload, {})
        if match["impl"] not in results or seconds < results[match["impl"]][0]:
            results[match["impl"]] = (seconds, entry.get("allocs"))
    return table


def sort_key(workload):
    name, _, args = workload.partition("/")
    numbers = [int(n) for n in re.findall(r"\d+", args)]
    return (ORDER.index(name) if name in ORDER else len(ORDER), name, numbers)


def limit(results):
    """The floor plus the bare call, in ns; the floor alone where no call is measured."""
    floor = results["Inline"][0] if "Inline" in results else None
    return floor + results["Call"][0] if floor and "Call" in results else floor


def ratio(numerator, denominator):
    return f"{numerator / denominator:.2f}" if numerator and denominator else ""


def figure(value):
    return "" if value is None else f"{value:.1f}" if value >= 10 else f"{value:.2f}"


def allocations(value):
    return "" if value is None else f"{value:.2f}".rstrip("0").rstrip(".")


PIECES = [("SlotRead", "slot read (pthread_getspecific), as the library does"),
          ("ErrnoRead", "errno, through __errno_location"),
          ("DynamicTlsRead", "thread-local variable, general-dynamic model (__tls_get_addr)"),
          ("StaticTlsRead", "thread-local variable, initial-exec model (static TLS reserve)")]


def print_pieces(pieces):
    """Each piece's time less the bare call's."""
    if "Bare" not in pieces:
        return
    bare = pieces["Bare"][0]
    print(f"\n| piece | ns above the bare call ({figure(bare)} ns) |")
    print("|---|---|")
    for name, label in PIECES:
        if name in pieces:
            print(f"| {label} | {pieces[name][0] - bare:.2f} |")


def print_table(table):
    header = ["operation", "library ns", "floor ns", "call ns", "log4cplus ns", "log4cxx ns",
              "library/(floor+call)", "library/best peer", "allocs library", "allocs floor"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for workload in sorted((w for w in table if w != "CallPiece"), key=sort_key):
        results = table[workload]
        ns = {impl: results[impl][0] for impl in IMPLEMENTATIONS if impl in results}
        peers = [ns[peer] for peer in PEERS if peer in ns]
        library = ns.get("Library")
        row = [workload] + [figure(ns.get(impl)) for impl in IMPLEMENTATIONS]
        row += [ratio(library, limit(results)), ratio(library, min(peers)) if peers else ""]
        row += [allocations(results.get(impl, (None, None))[1]) for impl in ("Library", "Inline")]
        print("| " + " | ".join(row) + " |")
    if "EventCapture" in table and "EventReads" in table:
        capture, reads = table["EventCapture"]["Library"][0], table["EventReads"]["Library"][0]
        print(f"\nAn async logger's capture (path and 2 properties) / one Peek and two Gets: "
              f"{ratio(capture, reads)}")


CHARTED = ["ThreadPushPop/1", "ThreadPeek", "ThreadSetExisting", "ThreadGetPresent", "ThreadGetAbsent",
           "MessageGet", "GlobalGet/threads:1", "GlobalSet/threads:1", "GlobalPushPop/threads:1",
           "GlobalPeek/threads:1", "HandOff", "CoroutineResumption"]


def draw_chart(table, path, title):
    """Bars of ns per operation, for the library, the floor plus the call and each peer."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    workloads = [w for w in CHARTED if w in table][::-1]
    shown = [("Library", "Nimbrel"), ("Limit", "floor (inline, no library) + bare call"),
             ("Log4cplus", "log4cplus 2.0.8"), ("Log4cxx", "log4cxx 1.0.0")]
    height = 0.2
    figure_, axes = plt.subplots(figsize=(9, 6), dpi=100)
    for index, (impl, label) in enumerate(shown):
        positions = [row + (len(shown) / 2 - index - 0.5) * height for row in range(len(workloads))]
        values = [(limit(table[w]) if impl == "Limit" else table[w][impl][0] if impl in table[w] else None) or 0
                  for w in workloads]
        axes.barh(positions, values, height=height, label=label)
    axes.set_yticks(range(len(workloads)), [w.replace("/threads:1", "").replace("/1", "") for w in workloads])
    axes.set_xscale("log")
    axes.set_xlabel("ns per operation (log scale; shorter is faster)")
    axes.set_title(title, fontsize=9)
    axes.legend(loc="upper right", fontsize=8)
    figure_.tight_layout()
    figure_.savefig(path, metadata={"Software": None})


def processor():
    """The CPU's model name, where the system tells it."""
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "an unnamed CPU"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/bench/bench/nimbrel_bench")
    parser.add_argument("--repetitions", type=int, default=25)
    parser.add_argument("--min-time", type=float, default=0.04)
    parser.add_argument("--filter", default=".")
    parser.add_argument("--chart")
    arguments = parser.parse_args()
    report = run(arguments.binary, arguments.repetitions, arguments.min_time, arguments.filter)
    context = report["context"]
    heading = (f"{processor()}, {context['num_cpus']} CPUs, {context['date'][:10]}; "
               f"fastest of {arguments.repetitions} interleaved repetitions of {arguments.min_time} s")
    print(heading + "\n")
    table = fastest(report)
    print_table(table)
    print_pieces(table.get("CallPiece", {}))
    if arguments.chart:
        draw_chart(table, arguments.chart, heading)


if __name__ == "__main__":
    sys.exit(main())
