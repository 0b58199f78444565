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
        sizes["main_script_target_kb"] = 300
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


def first_paint(kind, env_extra, label):
    """Median first paint; for the program also the median first frame after its page loaded."""
    times, loaded = [], []
    for i in range(RUNS):
        d = os.path.join(out, f"{label}-{kind}-{i}")
        os.makedirs(d, exist_ok=True)
        if kind == "bare":
            p = start([bare, os.path.join(d, "paint.txt")], env_extra)
        else:
            p = start([host, "--bench", "--out", d, "--openvpn", fake], env_extra)
        times.append(float(wait_file(os.path.join(d, "paint.txt"), p)))
        if kind != "bare":
            loaded.append(float(wait_file(os.path.join(d, "loaded.txt"), p)))
        stop(p)
    return statistics.median(times), (statistics.median(loaded) if loaded else None)


def memory(argv, paint_file, env_extra, paint_s=3.0):
    """Memory at rest: 3 s after the first paint (without a paint file, after paint_s)."""
    p = start(argv, env_extra)
    if paint_file:
        wait_file(paint_file, p)
    else:
        time.sleep(max(3.0, paint_s))
    time.sleep(3)  # at rest
    return p, memory_mb(p.pid)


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


def connection_screen(env_extra, bare):
    """The connection screen signed in, with the map: memory at rest 3 s after it
    showed, then the map's flights and the server screen's search (1,000 servers).
    Last of the run: it leaves the user signed in in this run's home."""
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
    p = start([host, "--bench-connection", "--out", d, "--openvpn", fake], env_extra)
    try:
        wait_mark(d, "dashboard.txt", p, 180, "the connection screen was not shown")
        time.sleep(3)  # at rest
        m = memory_mb(p.pid)
        figures = json.loads(wait_file(os.path.join(d, "connection.json"), p, 300))
    finally:
        stop(p)
    if os.path.exists(os.path.join(d, "dashboard-error.json")):
        with open(os.path.join(d, "dashboard-error.json")) as f:
            figures["dashboard_error"] = json.load(f)
    figures.update({"pss_mb": m["pss"], "rss_mb": m["rss"], "private_mb": m["private"], "anon_mb": m["anon"],
                    "memory_ratio": m["pss"] / bare["pss"], "memory_ratio_target": 1.25,
                    "anon_ratio": m["anon"] / bare["anon"], "search_target_ms": 16})
    return figures


if sys.argv[3:] == ["--connection"]:
    # Only the connection screen, beside the bare window's memory of this run.
    env = {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
    d = os.path.join(out, "mem-bare-connection")
    os.makedirs(d, exist_ok=True)
    p, m = memory([bare, os.path.join(d, "paint.txt")], os.path.join(d, "paint.txt"), env)
    stop(p)
    print(json.dumps({"bare_pss_mb": m["pss"], "bare_anon_mb": m["anon"], "connection_screen": connection_screen(env, m)},
                     indent=2))
    sys.exit(0)

res = {"page": page_sizes(ui_dist())}
for label, env in (("dmabuf-off", {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}), ("dmabuf-on", {})):
    if label == "dmabuf-on":
        os.environ.pop("WEBKIT_DISABLE_DMABUF_RENDERER", None)
    r = {}
    r["bare_first_paint_ms"], _ = first_paint("bare", env, label)
    r["program_first_paint_ms"], r["program_page_loaded_ms"] = first_paint("host", env, label)
    d = os.path.join(out, f"mem-bare-{label}")
    os.makedirs(d, exist_ok=True)
    p, m = memory([bare, os.path.join(d, "paint.txt")], os.path.join(d, "paint.txt"), env)
    stop(p)
    r["bare_pss_mb"], r["bare_rss_mb"], r["bare_private_mb"] = m["pss"], m["rss"], m["private"]
    r["bare_anon_mb"] = m["anon"]
    # The production program itself, at rest (it chooses its renderer itself unless told).
    # It writes no paint file: give it the test host's first paint of this run.
    p, m = memory([prog], None, env, 1.5 * r["program_first_paint_ms"] / 1000.0)
    stop(p)
    r["program_pss_mb"], r["program_rss_mb"], r["program_private_mb"] = m["pss"], m["rss"], m["private"]
    res[label] = r
    if label == "dmabuf-off":
        d = os.path.join(out, "rt")
        os.makedirs(d, exist_ok=True)
        p = start([host, "--bench", "--out", d, "--openvpn", fake], env)
        rt = json.loads(wait_file(os.path.join(d, "roundtrips.json"), p, 120))
        stop(p)
        t = sorted(rt["times"])
        res["round_trip"] = {"calls": len(t), "mean_ms": rt["total"] / len(t),
                             "median_ms": t[len(t) // 2], "p99_ms": t[int(len(t) * 0.99) - 1],
                             "note": "per-call times use the page clock, quantised to 1 ms"}

res["connection_screen"] = connection_screen({"WEBKIT_DISABLE_DMABUF_RENDERER": "1"},
                                             {"pss": res["dmabuf-off"]["bare_pss_mb"],
                                              "anon": res["dmabuf-off"]["bare_anon_mb"]})

for label in ("dmabuf-off", "dmabuf-on"):
    r = res[label]
    r["first_paint_ratio"] = r["program_first_paint_ms"] / r["bare_first_paint_ms"]
    r["memory_ratio"] = r["program_pss_mb"] / r["bare_pss_mb"]
print(json.dumps(res, indent=2))
