import { afterEach, describe, expect, it, vi } from "vitest";
import { downloadUrlFor, isPlainVersion, offerFor } from "./offer";
import { createUpdateOffer, type UpdateDeps, type UpdateOfferState } from "./updateOffer";

const HOST = "https://releases.example.net";

describe("the offer for a found update", () => {
  it.each([
    ["appimage", { rid: 3, version: " 0.3.0 " }, { mode: "in-app", version: "0.3.0", rid: 3 }],
    [" AppImage ", { rid: 3, version: "" }, { mode: "in-app", version: "unknown", rid: 3 }],
    ["macos-app", { rid: 4, version: null }, { mode: "in-app", version: "unknown", rid: 4 }],
    ["appimage", null, { mode: "none" }],
    ["snap", { rid: 1, version: "1" }, { mode: "none" }],
    [null, { rid: 1, version: "1" }, { mode: "none" }],
    [
      "deb",
      { rid: 1, version: "0.3.0+build-2" },
      {
        mode: "manual",
        version: "0.3.0+build-2",
        downloadUrl: `${HOST}/vpn/0.3.0%2Bbuild-2/Quelmar%20VPN_0.3.0%2Bbuild-2_amd64.deb`,
        command: `cd /tmp && wget -O quelmar-vpn.deb "${HOST}/vpn/0.3.0%2Bbuild-2/Quelmar%20VPN_0.3.0%2Bbuild-2_amd64.deb" && sudo apt-get install -y ./quelmar-vpn.deb`,
      },
    ],
    // A version that could change what the command does gets no command, and stays encoded in the address.
    [
      "rpm",
      { rid: 1, version: '1.0"; rm -rf ~; echo "' },
      {
        mode: "manual",
        version: '1.0"; rm -rf ~; echo "',
        downloadUrl: `${HOST}/vpn/1.0%22%3B%20rm%20-rf%20~%3B%20echo%20%22/Quelmar%20VPN_1.0%22%3B%20rm%20-rf%20~%3B%20echo%20%22_amd64.deb`,
        command: null,
      },
    ],
  ])("target %j, update %j", (target, update, want) => {
    expect(offerFor(target, update, HOST)).toEqual(want);
  });

  it.each([
    ["0.2.3", true],
    ["1.0.0-rc.1+x86", true],
    ["unknown", true],
    ["1.0 beta", false],
    ["1.0;id", false],
    ["$(id)", false],
    ["../../x", false],
    ["", false],
  ])("version %j is plain: %s", (v, ok) => expect(isPlainVersion(v)).toBe(ok));

  it("the path of the download keeps to its folder whatever the version", () => {
    expect(downloadUrlFor("../../etc", HOST)).toBe(`${HOST}/vpn/..%2F..%2Fetc/Quelmar%20VPN_..%2F..%2Fetc_amd64.deb`);
  });
});

function updater() {
  const log: string[] = [];
  const answers: Array<(v: { rid: number; version: string } | null) => void> = [];
  const failures: Array<(e: unknown) => void> = [];
  const deps: UpdateDeps & { installFails: unknown; disconnectFails: boolean } = {
    inShell: true,
    target: "appimage",
    installFails: undefined,
    disconnectFails: false,
    check: () =>
      new Promise((resolve, reject) => {
        log.push("check");
        answers.push(resolve);
        failures.push(reject);
      }),
    async downloadAndInstall(rid) {
      log.push(`downloadAndInstall ${rid}`);
      if (deps.installFails !== undefined) throw deps.installFails;
    },
    async disconnect() {
      log.push("vpn_disconnect");
      if (deps.disconnectFails) throw "no engine";
    },
    async restart() {
      log.push("restart");
    },
    openWindow: (url) => void log.push(`open ${url}`),
    copyText: async (t) => void log.push(`copy ${t}`),
  };
  const states: UpdateOfferState[] = [];
  const offer = createUpdateOffer(deps, (s) => states.push(s));
  return { log, answers, failures, deps, states, offer };
}

afterEach(() => vi.restoreAllMocks());

describe("the update offer", () => {
  it("only the latest check's answer is used", async () => {
    const u = updater();
    const first = u.offer.check();
    const second = u.offer.check();
    u.answers[1]({ rid: 2, version: "0.3.0" });
    await second;
    u.answers[0]({ rid: 1, version: "0.2.9" });
    await first;
    expect(u.offer.state()).toMatchObject({ shown: true, offer: { mode: "in-app", rid: 2, version: "0.3.0" } });
    await u.offer.install();
    expect(u.log).toContain("downloadAndInstall 2");
  });

  it("no update: the sheet closes", async () => {
    const u = updater();
    const a = u.offer.check();
    u.answers[0]({ rid: 1, version: "1" });
    await a;
    const b = u.offer.check();
    u.answers[1](null);
    await b;
    expect(u.offer.state()).toMatchObject({ shown: false, offer: { mode: "none" } });
  });

  it("a failed check shows nothing", async () => {
    const u = updater();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const a = u.offer.check();
    u.failures[0]("offline");
    await a;
    expect(u.offer.state().shown).toBe(false);
    expect(err).toHaveBeenCalledWith("Update check failed:", "offline");
  });

  it.each([false, true])("install, then the tunnel down (failing: %s), then the restart", async (disconnectFails) => {
    const u = updater();
    u.deps.disconnectFails = disconnectFails;
    const a = u.offer.check();
    u.answers[0]({ rid: 7, version: "0.3.0" });
    await a;
    const run = u.offer.install();
    expect(u.offer.state().installing).toBe(true);
    await u.offer.install(); // ignored while installing
    await run;
    expect(u.log).toEqual(["check", "downloadAndInstall 7", "vpn_disconnect", "restart"]);
    expect(u.offer.state()).toMatchObject({ installing: false, installError: null });
  });

  it("a failed install: the error in the sheet, no restart, and the button usable again", async () => {
    const u = updater();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const a = u.offer.check();
    u.answers[0]({ rid: 7, version: "0.3.0" });
    await a;
    u.deps.installFails = "signature mismatch";
    await u.offer.install();
    expect(u.offer.state()).toMatchObject({ shown: true, installing: false, installError: "signature mismatch" });
    expect(u.log).not.toContain("restart");
    expect(u.log).not.toContain("vpn_disconnect");
    u.deps.installFails = undefined;
    await u.offer.install();
    expect(u.log.slice(-3)).toEqual(["downloadAndInstall 7", "vpn_disconnect", "restart"]);
  });

  it("without a handle, Install does nothing; outside the program's window nothing is checked", async () => {
    const u = updater();
    await u.offer.install();
    u.deps.inShell = false;
    await u.offer.check();
    expect(u.log).toEqual([]);
  });
});
