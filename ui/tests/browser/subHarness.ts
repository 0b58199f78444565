/// <reference types="node" />
// Browser tests of the signed-in account screens: the built page talks to the
// account service double on 127.0.0.1 (its address built into the page, as a
// real build's service address is) and to the bridge double in place of the
// program. A signed-in page asks the service for its home data as soon as it
// starts, so each page first loads signed out, lets the double's requests
// through, and only then gets its sign-in and reloads at the route.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { start as startRest, type RestDouble } from "../doubles/rest";
import { startHarness, type DoubleSeed, type Harness } from "./support/browser";

export interface SignedInSeed extends DoubleSeed {
  killSwitch?: boolean;
  /** Browser storage of the page's origin, written before the signed-in load. */
  local?: Record<string, string>;
}

export interface SubHarness {
  h: Harness;
  rest: RestDouble;
  /** Dialog texts (alerts) of every page, in order; each is accepted. */
  dialogs: string[];
  open(route: string, seed?: SignedInSeed): Promise<Page>;
}

export const signedIn: SignedInSeed = {
  secrets: {
    bearer_token: "double-bearer-token",
    account_number: "1234567812345678",
    quelmar_vpn_username: "vpn-user-1",
    quelmar_vpn_password: "vpn-pass-1",
  },
  stores: { ".quelmar-vpn.dat": { data: { device_name: "Linux desktop" }, saved: { device_name: "Linux desktop" } } },
};

/** One harness per test file, as the shared one; the service double is reset after each test. */
export function useSubHarness(): () => SubHarness {
  let sub: SubHarness | undefined;
  beforeAll(async () => {
    const rest = await startRest(0);
    const before = process.env.QVPN_API_BASE_URL;
    process.env.QVPN_API_BASE_URL = rest.url;
    let h: Harness;
    try {
      h = await startHarness();
    } finally {
      if (before === undefined) delete process.env.QVPN_API_BASE_URL;
      else process.env.QVPN_API_BASE_URL = before;
    }
    const dialogs: string[] = [];
    sub = {
      h,
      rest,
      dialogs,
      async open(route, seed = {}) {
        const { secrets, killSwitch, local, ...rest_ } = seed;
        const page = await h.open("/nowhere", rest_);
        page.on("dialog", (d) => {
          dialogs.push(d.message());
          void d.accept();
        });
        await page.route(`${rest.url}/**`, (r) => r.continue());
        await page.waitForSelector(".app-frame");
        await page.evaluate(
          ({ secrets, killSwitch, local, route }) => {
            const double = (window as any).__qvpnDouble;
            double.set({ secrets: secrets ?? {}, ...(killSwitch === undefined ? {} : { killSwitch }) });
            for (const [k, v] of Object.entries(local ?? {})) localStorage.setItem(k, v);
            history.replaceState(null, "", `#${route}`);
          },
          { secrets, killSwitch, local, route },
        );
        await page.reload({ waitUntil: "commit" });
        return page;
      },
    };
  });
  afterAll(async () => {
    await sub?.h.close();
    await sub?.rest.close();
  });
  afterEach(async () => {
    await sub!.h.closePages();
    sub!.rest.reset();
    sub!.dialogs.length = 0;
    expect(sub!.h.foreign.splice(0)).toEqual([]);
    expect(sub!.h.errors.splice(0)).toEqual([]);
  });
  return () => sub!;
}

/** The commands the page sent to the program, by name, leaving out the store's and the events' own. */
export async function commandLog(page: Page): Promise<{ cmd: string; args: Record<string, unknown> }[]> {
  return page.evaluate(() => (window as any).__qvpnDouble.calls());
}
