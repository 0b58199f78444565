"""Frames inside the program's own page call nothing: the bridge is offered to
every frame of the window, but only its main frame is the page. Here the test
plays the hostile content, not the user: it adds a sandboxed srcdoc frame and a
same-origin srcdoc frame to the page and reads what their calls got."""
from harness import wait_route

# The commands each frame tries: a harmless one, a secret one and a granted
# add-on command.
COMMANDS = ["vpn_status", "read_secret", "store.load"]

ADD_FRAMES = """
const commands = arguments[0];
const results = window.__qvpnFrameProbe = {};
window.addEventListener("message", (e) => {
  if (e.data && e.data.probe) results[e.data.probe] = e.data.out;
});
const body = `<script>
(async () => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvpn;
  const out = {};
  for (const cmd of ${JSON.stringify(commands)}) {
    try {
      out[cmd] = h ? JSON.parse(await h.postMessage({ cmd, args: { name: "token", path: "x" } })) : "no bridge";
    } catch (e) {
      out[cmd] = "threw " + e;
    }
  }
  parent.postMessage({ probe: window.name, out }, "*");
})();
<\\/script>`;
for (const [name, sandbox] of [["sandboxed", "allow-scripts"], ["same-origin", null]]) {
  const f = document.createElement("iframe");
  f.name = name;
  if (sandbox !== null) f.setAttribute("sandbox", sandbox);
  f.style.display = "none";
  f.srcdoc = body;
  document.body.appendChild(f);
}
return true;
"""


def scenario_frame_grant(run):
    p = run.start_program()
    page = p.page
    wait_route(page, "/welcome", 60)
    page.read(ADD_FRAMES, COMMANDS)
    got = page.wait("both frames' answers",
                    lambda: (lambda r: r if r and len(r) == 2 else None)(
                        page.read("return window.__qvpnFrameProbe || null;")), 20)
    for frame in ("sandboxed", "same-origin"):
        answers = got.get(frame, {})
        for cmd in COMMANDS:
            want = {"ok": False, "error": f"command {cmd} not allowed for a page of another origin"}
            run.check(f"the {frame} frame's {cmd} is refused like a foreign origin's", answers.get(cmd) == want,
                      answers.get(cmd))
    # The page's main frame still reaches the program, through the same bridge.
    own = page.call("POST", "/execute/async", {
        "script": "const done = arguments[arguments.length - 1];"
                  "window.webkit.messageHandlers.qvpn.postMessage({ cmd: 'vpn_status', args: {} })"
                  ".then((t) => done(JSON.parse(t)), (e) => done('threw ' + e));",
        "args": []})
    run.check("the page's main frame is answered", own == {"ok": True, "value": "disconnected"}, own)


SCENARIOS = {
    "frame_grant": scenario_frame_grant,
}
