// The bridge double keeps the program's rules, seen through the page's own
// bridge client: events only for listened names and before the reply that
// follows them, store.get pairs, secret calls that fail when the secret store
// is unreachable, and a log of every call.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, useHarness } from "./support/browser";

const harness = useHarness();

async function open(seed = {}): Promise<Page> {
  const page = await harness().open("", seed, "/tests/browser/fixtures/controls.html");
  await page.waitForFunction(() => "bridge" in window);
  return page;
}
// Runs `body` in the page with the real bridge client as `b` and the double as `d`.
const inPage = <T>(page: Page, body: string): Promise<T> =>
  page.evaluate(`(async () => { const b = window.bridge, d = window.__qvpnDouble; ${body} })()`) as Promise<T>;

describe("bridge double", () => {
  it("the bridge client sees a shell and its calls answer as the program's do", async () => {
    const page = await open({ status: "connecting" });
    expect(await inPage(page, "return [b.inShell, await b.vpn.status(), await b.vpn.windowsSetupStatus()]")).toEqual([
      true,
      "connecting",
      { supported: false, ready: true, openvpn_installed: true, helper_running: true, message: "Windows setup is not required on this platform." },
    ]);
    expect(await inPage(page, "try { await b.invoke('no_such_command'); } catch (e) { return e; }")).toBe("command no_such_command not found");
  });

  it("sends events only to listened names, and before the reply that follows them", async () => {
    const page = await open();
    const got = await inPage<unknown[]>(
      page,
      `const seen = [];
       const unheard = d.emit("vpn-status", "connected");
       const off = await b.listen("vpn-status", (e) => seen.push(e.payload));
       d.emit("vpn-status", "connecting");
       d.emit("vpn-log", "nobody listens");
       await b.vpn.status();
       const before = seen.slice();
       await off();
       const afterOff = d.emit("vpn-status", "connected");
       return [unheard, before, afterOff, d.listening()];`,
    );
    expect(got).toEqual([false, ["connecting"], false, []]);
  });

  it("store.get answers [value, exists]; a save keeps what was written", async () => {
    const page = await open({ stores: { ".quelmar-vpn.dat": { data: { auto_connect: false, nothing: null } } } });
    const got = await inPage<unknown>(
      page,
      `const rid = await b.store.load(".quelmar-vpn.dat");
       const again = await b.store.load(".quelmar-vpn.dat");
       const pairs = [await b.store.get(rid, "auto_connect"), await b.store.get(rid, "nothing"), await b.store.get(rid, "missing")];
       await b.store.set(rid, "device_name", "laptop");
       await b.store.delete(rid, "auto_connect");
       await b.store.save(rid);
       return [rid === again, pairs, d.state().stores[".quelmar-vpn.dat"].saved];`,
    );
    expect(got).toEqual([true, [[false, true], [null, true], [null, false]], { nothing: null, device_name: "laptop" }]);
  });

  it("a store that cannot be opened refuses with its reason", async () => {
    const page = await open({ storeLoadError: "Permission denied" });
    expect(await inPage(page, "try { await b.store.load('.quelmar-vpn.dat'); } catch (e) { return e; }")).toBe("Permission denied");
  });

  it("secret calls work, refuse unknown keys, and fail while the secret store is unreachable", async () => {
    const page = await open({ secrets: { bearer_token: "tok" } });
    const got = await inPage<unknown>(
      page,
      `const r = [];
       r.push(await b.readSecret("bearer_token"), await b.readSecret("account_number"));
       await b.writeSecret("account_number", "123");
       r.push(await b.readSecret("account_number"));
       try { await b.invoke("read_secret", { key: "other" }); } catch (e) { r.push(e); }
       d.set({ secretsUnreachable: true });
       for (const call of [() => b.readSecret("bearer_token"), () => b.writeSecret("bearer_token", "x"), () => b.deleteSecret("bearer_token")]) {
         try { await call(); r.push("answered"); } catch (e) { r.push(typeof e); }
       }
       return [r, d.state().secrets];`,
    );
    expect(got).toEqual([
      ["tok", null, "123", "unknown secret key: other", "string", "string", "string"],
      { bearer_token: "tok", account_number: "123" },
    ]);
  });

  it("a connect reports disconnected, connecting, its log line and then connected; a disconnect stops it", async () => {
    const page = await open({ connectAfterMs: 50 });
    const got = await inPage<unknown>(
      page,
      `const seen = [];
       await b.listen("vpn-status", (e) => seen.push(e.payload));
       await b.listen("vpn-log", (e) => seen.push(e.payload));
       await b.vpn.connect("https://profiles.example.net/a.ovpn", "u", "p");
       await new Promise((r) => setTimeout(r, 200));
       await b.vpn.disconnect();
       await b.vpn.status();
       let refused;
       try { await b.invoke("vpn_connect", { configPath: "x" }); } catch (e) { refused = e; }
       return [seen, refused];`,
    );
    expect(got).toEqual([
      [
        "disconnected",
        "connecting",
        "[ui] Connecting using config: https://profiles.example.net/a.ovpn",
        "Initialization Sequence Completed",
        "connected",
        "disconnected",
      ],
      "invalid args `username` for command `vpn_connect`: missing or not a string",
    ]);
  });

  it("logs every call with its arguments", async () => {
    const page = await open();
    await inPage(page, "await b.notification.notify('Quelmar VPN', 'Hello'); await b.autostart.enable();");
    const log = (await calls(page)).filter((c) => !c.cmd.startsWith("event."));
    expect(log).toEqual([
      { cmd: "notification.notify", args: { title: "Quelmar VPN", body: "Hello" } },
      { cmd: "autostart.enable", args: {} },
    ]);
  });
});
