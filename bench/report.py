#!/usr/bin/python3
"""Turns the benchmark's raw runs into bench/results.md and the plot's data.

    report.py RAW.tsv MACHINE.tsv RESULTS.md PLOT.tsv

RAW.tsv: one line per timed run: size, tool, seconds, peak RSS in KiB.
"""
import statistics
import sys
from collections import defaultdict

HIVE_TOOLS = {
    "uvcflags": "`uvcflags` (this project), the hive in `UVCFLAGS_HIVE_DIR`; writes the "
    "changed pages to the hive's log, then in place, flushing each step",
    "python-hivex": "a Python script over Debian's python3-hivex walking the same way "
    "(`bench/apply_hivex.py`); hivex writes the file back without flushing it",
    "python-hivex+sync": "the same, then `sync FILE` (flushed, as uvcflags)",
    "hivexregedit": "`hivexregedit --merge` of the precomputed changes "
    "(`UvcFlags` in each target driver key, as a .reg file); no flush",
    "hivexregedit+sync": "the same, then `sync FILE`",
    "hivex-floor": "the floor of any libhivex tool: open the hive for writing and commit it "
    "unchanged (`bench/hivex_floor`), no walk, no change",
    "hivex-floor+fsync": "the same, then fsync",
    "copy": "the floor: read the file, write the same bytes back (`bench/copy_floor`)",
    "copy+fsync": "the floor with the flush: the same, then fsync",
}
QUIET_TOOLS = {
    "uvcflags-nothing-to-write": "`uvcflags` on a hive whose flags it has set already: "
    "the whole check and walk, no file written",
    "python-hivex-walk": "the Python script's walk alone (`apply_hivex.py --read-only`), "
    "nothing written",
}
DIRTY_TOOLS = {
    "uvcflags-dirty": "`uvcflags` on the same hive left dirty, a change to every driver key "
    "(`bench/make_dirty`) in its log only: recovers it, writes it back clean, then its own "
    "change",
}
OTHERS = ["python-hivex", "python-hivex+sync", "hivexregedit", "hivexregedit+sync"]
WINE_TOOLS = {
    "uvcflags.exe": "`uvcflags.exe` (this project, mingw-w64 build) under Wine",
    "reg.exe-batch": "`bench/uvcflags.bat`: `for /f` loops over `reg query`, then `reg add`",
}


def load(raw_path):
    runs = defaultdict(list)
    for line in open(raw_path):
        size, tool, seconds, peak = line.split("\t")
        runs[(size, tool)].append((float(seconds), int(peak)))
    return runs


def machine_facts(path):
    facts, hives = {}, {}
    for line in open(path):
        fields = line.rstrip("\n").split("\t")
        if fields[0] == "hive":
            hives[fields[1]] = int(fields[2])
        else:
            facts[fields[0]] = fields[1]
    return facts, hives


def median(values):
    return statistics.median(values)


def seconds_text(value):
    return "%.3f" % value if value < 10 else "%.1f" % value


def table(runs, sizes, hives, tools, metric, fmt, base_tool="uvcflags"):
    head = "| tool | " + " | ".join(
        "%s device keys (%.0f MB)" % (format(int(s), ","), hives[s] / 1e6) for s in sizes) + " |"
    lines = [head, "|---" * (len(sizes) + 1) + "|"]
    base = {s: median([metric(r) for r in runs[(s, base_tool)]]) for s in sizes}
    for tool in tools:
        cells = []
        for s in sizes:
            value = median([metric(r) for r in runs[(s, tool)]])
            cells.append("%s (%.2f)" % (fmt(value), value / base[s]))
        lines.append("| %s | %s |" % (tool, " | ".join(cells)))
    return lines


def main():
    raw_path, machine_path, results_path, plot_path = sys.argv[1:5]
    runs = load(raw_path)
    facts, hives = machine_facts(machine_path)
    sizes = sorted({s for s, _ in runs if not s.startswith("wine")}, key=int)
    wine = sorted({s for s, _ in runs if s.startswith("wine")})
    count = min(len(v) for v in runs.values())

    out = ["# Benchmark: uvcflags against the other ways to apply the same change", ""]
    out.append("Machine: %s cores, %s; %s; disk %s. Run %s; load average %s." % (
        facts["cores"], facts["cpu"], facts["kernel"], facts["disk"], facts["date"],
        facts.get("load", "not recorded")))
    out.append("")
    out.append("Regenerate: `bench/run` (tables here, plot in `bench/results.png`). Each figure is "
               "the median of %d runs after one warm-up run; each run works on a fresh copy of the "
               "hive, already flushed to disk, and every tool's result was checked first: the same "
               "UvcFlags values in every driver key (`bench/flags_dump.py`). In brackets: the "
               "figure divided by uvcflags' one." % count)
    out.append("")
    out.append("Where uvcflags' time goes, and what was changed for it: `bench/profile.md` "
               "(`bench/profile SIZE` prints the breakdown).")
    out.append("")
    out.append("## Offline, on a SYSTEM hive file")
    out.append("")
    out.append("Synthetic hives from `bench/make_system_hive` (seed 1): device keys under "
               "`ControlSet001\\Enum\\USB` with their instances and driver keys; about 4 % of "
               "the devices are vendor 04F2, mostly imaging interfaces.")
    out.append("")
    out.append("Wall time, seconds:")
    out.append("")
    out += table(runs, sizes, hives, HIVE_TOOLS, lambda r: r[0], seconds_text)
    out.append("")
    def spread(size, tool):
        times = [r[0] for r in runs[(size, tool)]]
        q1, _, q3 = statistics.quantiles(times, n=4, method="inclusive")
        return (q3 - q1) / median(times)

    out.append("Run-to-run spread (interquartile range ÷ median) of the least steady tool: " +
               "; ".join("%s keys: %.0f %% (%s)" % ((format(int(s), ","),) + max(
                   (100 * spread(s, t), t) for t in HIVE_TOOLS)) for s in sizes) +
               ". The machine was shared with other jobs: differences between tools smaller "
               "than that are noise.")
    out.append("")
    out.append("Peak resident memory, MiB:")
    out.append("")
    out += table(runs, sizes, hives, HIVE_TOOLS, lambda r: r[1], lambda v: "%.1f" % (v / 1024))
    out.append("")
    def over(size, floor):
        return median([r[0] for r in runs[(size, "uvcflags")]]) / median(
            [r[0] for r in runs[(size, floor)]])

    out.append("uvcflags against the floors (time ÷ the floor's time): " + "; ".join(
        "%s keys: %.2f × copy+fsync, %.2f × hivex-floor+fsync" % (
            format(int(s), ","), over(s, "copy+fsync"), over(s, "hivex-floor+fsync"))
        for s in sizes) + ".")
    out.append("")
    for tool, text in HIVE_TOOLS.items():
        out.append("- **%s**: %s." % (tool, text))
    out.append("")
    out.append("### Nothing to write")
    out.append("")
    out.append("Wall time, seconds (in brackets: ÷ uvcflags-nothing-to-write):")
    out.append("")
    out += table(runs, sizes, hives, QUIET_TOOLS, lambda r: r[0], seconds_text,
                 "uvcflags-nothing-to-write")
    out.append("")
    out.append("Peak resident memory, MiB:")
    out.append("")
    out += table(runs, sizes, hives, QUIET_TOOLS, lambda r: r[1], lambda v: "%.1f" % (v / 1024),
                 "uvcflags-nothing-to-write")
    out.append("")
    for tool, text in QUIET_TOOLS.items():
        out.append("- **%s**: %s." % (tool, text))
    out.append("")
    out.append("### A dirty hive")
    out.append("")
    out.append("Wall time, seconds (in brackets: ÷ uvcflags on the clean hive). No other tool "
               "here reads the logs: on such a hive they lose the changes held there.")
    out.append("")
    out += table(runs, sizes, hives, DIRTY_TOOLS, lambda r: r[0], seconds_text)
    out.append("")
    for tool, text in DIRTY_TOOLS.items():
        out.append("- **%s**: %s." % (tool, text))
    out.append("")
    out.append("### Against the targets")
    out.append("")
    def time_of(size, tool):
        return median([r[0] for r in runs[(size, tool)]])

    def peak_of(size, tool):
        return median([r[1] for r in runs[(size, tool)]])

    out.append("| target | " + " | ".join(format(int(s), ",") + " keys" for s in sizes) + " |")
    out.append("|---" * (len(sizes) + 1) + "|")
    out.append("| writing run ÷ fastest other tool (at most 0.5) | " + " | ".join(
        "%.2f" % (time_of(s, "uvcflags") / min(time_of(s, t) for t in OTHERS)) for s in sizes) +
        " |")
    out.append("| writing run ÷ copy+fsync (below 1) | " + " | ".join(
        "%.2f" % (time_of(s, "uvcflags") / time_of(s, "copy+fsync")) for s in sizes) + " |")
    out.append("| nothing to write ÷ Python walk (at most 0.5) | " + " | ".join(
        "%.2f" % (time_of(s, "uvcflags-nothing-to-write") / time_of(s, "python-hivex-walk"))
        for s in sizes) + " |")
    out.append("| peak memory − hive size, MiB (a few) | " + " | ".join(
        "%.1f" % (max(peak_of(s, t) for t in ("uvcflags", "uvcflags-nothing-to-write")) / 1024 -
                  hives[s] / 2**20) for s in sizes) + " |")
    if wine:
        out.append("")
        out.append("## Under Wine, on the live registry")
        out.append("")
        for size in wine:
            out.append("A Wine prefix seeded with %s device keys (same generator, as a .reg file); "
                       "the flags reset before each run. Peak memory excludes the wineserver, "
                       "started once beforehand." % size.split("-")[1])
            out.append("")
            out.append("| tool | wall time, s | peak RSS, MiB |")
            out.append("|---|---|---|")
            base = median([r[0] for r in runs[(size, "uvcflags.exe")]])
            base_peak = median([r[1] for r in runs[(size, "uvcflags.exe")]])
            for tool in WINE_TOOLS:
                t = median([r[0] for r in runs[(size, tool)]])
                m = median([r[1] for r in runs[(size, tool)]])
                out.append("| %s | %s (%.2f) | %.1f (%.2f) |" % (
                    tool, seconds_text(t), t / base, m / 1024, m / base_peak))
            out.append("")
        for tool, text in WINE_TOOLS.items():
            out.append("- **%s**: %s." % (tool, text))
    open(results_path, "w").write("\n".join(out) + "\n")

    # One column per tool, one line per size; "?" where a tool has no run.
    hive_columns = list(HIVE_TOOLS) + list(QUIET_TOOLS) + list(DIRTY_TOOLS)
    columns = hive_columns + [t + " (Wine)" for t in WINE_TOOLS] if wine else hive_columns
    with open(plot_path, "w") as plot:
        plot.write("keys\t" + "\t".join('"%s"' % c for c in columns) + "\n")
        points = [(int(s), s) for s in sizes] + [(int(w.split("-")[1]), w) for w in wine]
        for keys, size in sorted(points):
            row = []
            for column in columns:
                tool = column.replace(" (Wine)", "")
                times = [r[0] for r in runs.get((size, tool), [])]
                row.append("%.6f" % median(times) if times else "?")
            plot.write("%d\t%s\n" % (keys, "\t".join(row)))


if __name__ == "__main__":
    main()
