"""Runs inside a private D-Bus session and Xvfb (see desktop_bench.sh)."""
import gzip
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "window"))
from keyring_daemon import keyring  # noqa: E402
from polling import wait_until  # noqa: E402

build, out = sys.argv[1], sys.argv[2]
bare = os.path.join(build, "bench", "qvpn-bench-desktop-bare")
host = os.path.join(build, "tests", "desktop", "quelmar-vpn-desktop-testhost")
prog = os.path.join(build, "src", "desktop", "quelmar-vpn-desktop")
fake = os.path.join(build, "tests", "fixtures", "fake_openvpn")
RUNS = 10
# Memory at rest is taken this many times, bare window and program in turn, so
# that both sides see the same moments of the machine's load.
MEM_RUNS = 3

# What the program is held to, each beside the bare window of the same run.
MAIN_SCRIPT_TARGET_KB = 250
SCRIPTS_TARGET_KB = 350
FIRST_PAINT_RATIO_TARGET = 1.3
WELCOME_MEMORY_RATIO_TARGET = 1.15
CONNECTION_MEMORY_RATIO_TARGET = 1.2
ROUND_TRIP_P99_TARGET_MS = 2
FLY_TO_MEDIAN_TARGET_MS = 16
SEARCH_WORST_TARGET_MS = 16


def load_average():
    """The machine's 1-minute load average: every figure but the sizes moves with it."""
    return round(os.getloadavg()[0], 2)


def ui_dist():
    """The build tree's web UI build (QVPN_UI_DIST of its cache)."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("QVPN_UI_DIST:"):
                return line.split("=", 1)[1].strip()
    return os.path.join(build, "dist")


def page_sizes(dist):
    """Bytes of the page's scripts and style sheets as built (minified) and gzipped."""
    with open(os.path.join(dist, "index.html")) as f:
        index = f.read()
    main = re.search(r'<script[^>]*type="module"[^>]*src="/([^"]+)"', index)
    files = {}
    for root, _, names in os.walk(dist):
        for n in sorted(names):
            if n.endswith((".js", ".css")):
                path = os.path.join(root, n)
                with open(path, "rb") as f:
                    data = f.read()
                files[os.path.relpath(path, dist)] = {"bytes": len(data), "gzip_bytes": len(gzip.compress(data, 9))}
    sizes = {"files": files,
             "main_script": main.group(1) if main else None,
             "scripts_bytes": sum(v["bytes"] for k, v in files.items() if k.endswith(".js")),
             "styles_bytes": sum(v["bytes"] for k, v in files.items() if k.endswith(".css"))}
    if main and main.group(1) in files:
        sizes["main_script_kb"] = files[main.group(1)]["bytes"] / 1000.0
    sizes["scripts_kb"] = sizes["scripts_bytes"] / 1000.0
    return sizes


def descendants(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except OSError:
                pass
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += kids.get(p, [])
    return seen


def memory_mb(pid):
    """PSS, RSS, private (unshared) and anonymous memory of the process and its
    descendants, in MB. PSS divides every shared library page among all the
    processes on the machine that map it, so other programs running WebKit lower
    it; anonymous memory (heaps, the page's data) does not depend on them."""
    total = {"Pss:": 0, "Rss:": 0, "Private_Clean:": 0, "Private_Dirty:": 0, "Anonymous:": 0}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    key = line.split(" ", 1)[0]
                    if key in total:
                        total[key] += int(line.split()[1])
        except OSError:
            pass
    return {"pss": total["Pss:"] / 1024.0, "rss": total["Rss:"] / 1024.0,
            "private": (total["Private_Clean:"] + total["Private_Dirty:"]) / 1024.0,
            "anon": total["Anonymous:"] / 1024.0}


def start(argv, env_extra):
    env = dict(os.environ, QVPN_BENCH_T0_NS=str(time.monotonic_ns()), **env_extra)
    return subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def wait_file(path, proc, limit=60):
    end = time.monotonic() + limit
    while not os.path.exists(path) or os.path.getsize(path) == 0:
        if proc.poll() is not None or time.monotonic() > end:
            raise SystemExit(f"no {path}")
        time.sleep(0.01)
    time.sleep(0.01)
    with open(path) as f:
        return f.read()


def stop(proc):
    os.killpg(proc.pid, signal.SIGTERM)
    proc.wait()
    # Its web processes too: one still alive shares library pages with the
    # next process measured and lowers that one's PSS.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)


def first_paint(env_extra, label):
    """Median first paints of the bare window and the program (the test host),
    started in turn so that both meet the same load; for the program also the
    median first frame after its page loaded."""
    times = {"bare": [], "host": []}
    loaded, loads = [], []
    for i in range(RUNS):
        for kind in ("bare", "host"):
            d = os.path.join(out, f"{label}-{kind}-{i}")
            os.makedirs(d, exist_ok=True)
            loads.append(load_average())
            if kind == "bare":
                p = start([bare, os.path.join(d, "paint.txt")], env_extra)
            else:
                p = start([host, "--bench", "--out", d, "--openvpn", fake], env_extra)
            times[kind].append(float(wait_file(os.path.join(d, "paint.txt"), p)))
            if kind != "bare":
                loaded.append(float(wait_file(os.path.join(d, "loaded.txt"), p)))
            stop(p)
    return (statistics.median(times["bare"]), statistics.median(times["host"]), statistics.median(loaded),
            max(loads))


def memory(argv, paint_file, env_extra, paint_s=3.0):
    """Memory at rest: 3 s after the first paint (without a paint file, after paint_s)."""
    p = start(argv, env_extra)
    if paint_file:
        wait_file(paint_file, p)
    else:
        time.sleep(max(3.0, paint_s))
    time.sleep(3)  # at rest
    return p, memory_mb(p.pid)


def memory_side_by_side(env_extra, label, paint_s):
    """Memory at rest of the bare window and of the production program, taken
    MEM_RUNS times in turn; the median of each figure. The program writes no
    paint file: it is given 1.5 times the test host's first paint of this run."""
    bare_runs, prog_runs, loads = [], [], []
    for i in range(MEM_RUNS):
        d = os.path.join(out, f"mem-bare-{label}-{i}")
        os.makedirs(d, exist_ok=True)
        loads.append(load_average())
        p, m = memory([bare, os.path.join(d, "paint.txt")], os.path.join(d, "paint.txt"), env_extra)
        stop(p)
        bare_runs.append(m)
        loads.append(load_average())
        p, m = memory([prog], None, env_extra, paint_s)
        stop(p)
        prog_runs.append(m)

    def med(runs):
        return {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    return med(bare_runs), med(prog_runs), max(loads)


def wait_mark(d, name, p, limit, failure):
    """Until the test host writes the file `name`; its report or its end first is a failure."""
    def fail():
        raise SystemExit(failure + ": " + wait_file(os.path.join(d, "connection.json"), p, 1))

    def marked():
        if os.path.exists(os.path.join(d, name)):
            return True
        if os.path.exists(os.path.join(d, "connection.json")) or p.poll() is not None:
            fail()
        return False
    try:
        wait_until(f"the test host's {name}", marked, limit, poll=0.05)
    except TimeoutError:
        fail()


def bare_memory(env_extra, label):
    d = os.path.join(out, f"mem-bare-{label}")
    os.makedirs(d, exist_ok=True)
    p, m = memory([bare, os.path.join(d, "paint.txt")], os.path.join(d, "paint.txt"), env_extra)
    stop(p)
    return m


def connection_screen(env_extra):
    """The connection screen signed in, with the map: memory at rest 3 s after it
    showed, beside the bare window's taken just before and just after (their
    mean), then the map's flights and the server screen's search (1,000
    servers). Last of the run: it leaves the user signed in in this run's home."""
    d = os.path.join(out, "connection")
    os.makedirs(d, exist_ok=True)
    # The sign-in state is written to the session's secret service; this
    # replaces the one a first read started.
    keyring(os.environ["HOME"])
    # The sign-in state is written by a first process, which is then ended:
    # the measured one starts signed in, as the program does for its user.
    p = start([host, "--bench-seed", "--out", d, "--openvpn", fake], env_extra)
    try:
        wait_mark(d, "seeded.txt", p, 60, "the sign-in state was not written")
    finally:
        stop(p)
    before = bare_memory(env_extra, "connection-before")
    load = load_average()
    p = start([host, "--bench-connection", "--out", d, "--openvpn", fake], env_extra)
    try:
        wait_mark(d, "dashboard.txt", p, 180, "the connection screen was not shown")
        # From the process's start to the connection screen with its map drawn.
        shown_ms = float(wait_file(os.path.join(d, "dashboard.txt"), p))
        time.sleep(3)  # at rest
        m = memory_mb(p.pid)
        load = max(load, load_average())
        figures = json.loads(wait_file(os.path.join(d, "connection.json"), p, 300))
        load_after = load_average()
    finally:
        stop(p)
    after = bare_memory(env_extra, "connection-after")
    bare_m = {k: (before[k] + after[k]) / 2 for k in before}
    if os.path.exists(os.path.join(d, "dashboard-error.json")):
        with open(os.path.join(d, "dashboard-error.json")) as f:
            figures["dashboard_error"] = json.load(f)
    figures.update({"shown_with_map_ms": shown_ms, "pss_mb": m["pss"], "rss_mb": m["rss"], "private_mb": m["private"], "anon_mb": m["anon"],
                    "bare_pss_mb": bare_m["pss"], "bare_anon_mb": bare_m["anon"],
                    "bare_pss_before_after_mb": [before["pss"], after["pss"]],
                    "memory_ratio": m["pss"] / bare_m["pss"], "anon_ratio": m["anon"] / bare_m["anon"],
                    "memory_load": load, "fly_search_load": max(load, load_after)})
    search = figures.get("search", {})
    # The query that empties the search after a filter puts every country back:
    # the slowest of them all.
    empty = search.get("dom_ms_by_query", {}).get('""', [])
    search["worst_empty_query_dom_ms"] = max(empty) if empty else None
    return figures


def ms(v):
    return "none" if v is None else f"{v:.0f}"


def verdicts(res):
    """Each target with its figure, whether it holds, and the load it was taken at."""
    page, off, conn, rt = res["page"], res["dmabuf-off"], res["connection_screen"], res["round_trip"]
    fly, search = conn.get("fly", {}), conn.get("search", {})
    rows = [
        ("main script, minified", page.get("main_script_kb"), "KB", "<", MAIN_SCRIPT_TARGET_KB, None, ""),
        ("all of the page's scripts, minified", page["scripts_kb"], "KB", "<", SCRIPTS_TARGET_KB, None, ""),
        ("first paint / bare window's", off["first_paint_ratio"], "x", "<=", FIRST_PAINT_RATIO_TARGET,
         off["first_paint_load"], f'{off["program_first_paint_ms"]:.0f} vs {off["bare_first_paint_ms"]:.0f} ms'),
        ("welcome screen at rest, PSS / bare window's", off["memory_ratio"], "x", "<=", WELCOME_MEMORY_RATIO_TARGET,
         off["memory_load"], f'{off["program_pss_mb"]:.1f} vs {off["bare_pss_mb"]:.1f} MB; anonymous '
         f'{off["program_anon_mb"]:.1f} vs {off["bare_anon_mb"]:.1f} MB ({off["anon_ratio"]:.2f}x)'),
        ("connection screen with the map at rest, PSS / bare window's", conn["memory_ratio"], "x", "<=",
         CONNECTION_MEMORY_RATIO_TARGET, conn["memory_load"],
         f'{conn["pss_mb"]:.1f} vs {conn["bare_pss_mb"]:.1f} MB (bare before and after: '
         f'{conn["bare_pss_before_after_mb"][0]:.1f}, {conn["bare_pss_before_after_mb"][1]:.1f}); anonymous '
         f'{conn["anon_mb"]:.1f} vs {conn["bare_anon_mb"]:.1f} MB ({conn["anon_ratio"]:.2f}x); '
         f'shown with its map {conn["shown_with_map_ms"]:.0f} ms after the start'),
        ("vpn_status round trip, p99", rt["p99_ms"], "ms", "<=", ROUND_TRIP_P99_TARGET_MS, rt["load"],
         f'median {ms(rt["median_ms"])} ms'),
        ("map fly-to, median frame", fly.get("median_frame_ms"), "ms", "<=", FLY_TO_MEDIAN_TARGET_MS,
         conn["fly_search_load"], f'worst {fly.get("worst_frame_ms")} ms'),
        ("search to the DOM, worst", search.get("worst_dom_ms"), "ms", "<", SEARCH_WORST_TARGET_MS,
         conn["fly_search_load"], f'median {ms(search.get("median_dom_ms"))} ms; the emptying query\'s worst '
         f'{ms(search.get("worst_empty_query_dom_ms"))} ms'),
    ]
    out_rows = []
    for name, value, unit, op, target, load, note in rows:
        holds = value is not None and (value < target if op == "<" else value <= target)
        out_rows.append({"target": name, "figure": value, "unit": unit, "limit": f"{op} {target}",
                         "holds": holds, "load_average": load, "note": note})
    return out_rows


def print_verdicts(rows):
    print("\ntarget | figure | limit | holds | load average | beside it")
    for r in rows:
        v = r["figure"]
        fig = "none" if v is None else (f"{v:.3f}{r['unit']}" if r["unit"] == "x" else f"{v:.1f} {r['unit']}")
        load = "" if r["load_average"] is None else f"{r['load_average']:.2f}"
        print(f'{r["target"]} | {fig} | {r["limit"]}{"" if r["unit"] == "x" else " " + r["unit"]} | '
              f'{"holds" if r["holds"] else "MISSED"} | {load} | {r["note"]}')


if sys.argv[3:] == ["--connection"]:
    # Only the connection screen, beside the bare window's memory of this run.
    c = connection_screen({"WEBKIT_DISABLE_DMABUF_RENDERER": "1"})
    print(json.dumps({"connection_screen": c}, indent=2))
    sys.exit(0)

res = {"page": page_sizes(ui_dist()), "load_average_at_start": load_average()}
for label, env in (("dmabuf-off", {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}), ("dmabuf-on", {})):
    if label == "dmabuf-on":
        os.environ.pop("WEBKIT_DISABLE_DMABUF_RENDERER", None)
    r = {}
    (r["bare_first_paint_ms"], r["program_first_paint_ms"], r["program_page_loaded_ms"],
     r["first_paint_load"]) = first_paint(env, label)
    # The production program itself, at rest (it chooses its renderer itself unless told).
    b, m, r["memory_load"] = memory_side_by_side(env, label, 1.5 * r["program_first_paint_ms"] / 1000.0)
    r["bare_pss_mb"], r["bare_rss_mb"], r["bare_private_mb"], r["bare_anon_mb"] = b["pss"], b["rss"], b["private"], b["anon"]
    r["program_pss_mb"], r["program_rss_mb"], r["program_private_mb"] = m["pss"], m["rss"], m["private"]
    r["program_anon_mb"] = m["anon"]
    r["first_paint_ratio"] = r["program_first_paint_ms"] / r["bare_first_paint_ms"]
    r["memory_ratio"] = r["program_pss_mb"] / r["bare_pss_mb"]
    r["anon_ratio"] = r["program_anon_mb"] / r["bare_anon_mb"]
    res[label] = r
    if label == "dmabuf-off":
        d = os.path.join(out, "rt")
        os.makedirs(d, exist_ok=True)
        rt_load = load_average()
        p = start([host, "--bench", "--out", d, "--openvpn", fake], env)
        rt = json.loads(wait_file(os.path.join(d, "roundtrips.json"), p, 120))
        stop(p)
        t = sorted(rt["times"])
        res["round_trip"] = {"calls": len(t), "mean_ms": rt["total"] / len(t),
                             "median_ms": t[len(t) // 2], "p99_ms": t[int(len(t) * 0.99) - 1],
                             "load": max(rt_load, load_average()),
                             "note": "per-call times use the page clock, quantised to 1 ms"}

res["connection_screen"] = connection_screen({"WEBKIT_DISABLE_DMABUF_RENDERER": "1"})
res["targets"] = verdicts(res)
print(json.dumps(res, indent=2))
print_verdicts(res["targets"])
