/// <reference types="node" />
// Browser tests of the signed-in account screens: the shared harness with its
// account service double, the alerts the page shows, and a way to load a page
// with browser storage already written.
import type { Page } from "playwright-core";
import { afterEach } from "vitest";
import type { RestDouble } from "../doubles/rest";
import { useHarness, type DoubleSeed, type Harness } from "./support/browser";

export interface SubHarness {
  h: Harness;
  rest: RestDouble;
  /** Alert texts of every page, in order; each is accepted. */
  dialogs: string[];
  open(route: string, seed?: DoubleSeed): Promise<Page>;
  /** A page whose browser storage holds `local` before its first signed-in load. */
  openWithStorage(route: string, seed: DoubleSeed, local: Record<string, string>): Promise<Page>;
}

export const signedIn: DoubleSeed = {
  secrets: {
    bearer_token: "double-bearer-token",
    account_number: "1234567812345678",
    quelmar_vpn_username: "vpn-user-1",
    quelmar_vpn_password: "vpn-pass-1",
  },
  stores: { ".quelmar-vpn.dat": { data: { device_name: "Linux desktop" }, saved: { device_name: "Linux desktop" } } },
};

export function useSubHarness(): () => SubHarness {
  const harness = useHarness();
  const dialogs: string[] = [];
  afterEach(() => {
    dialogs.length = 0;
  });
  const watched = (page: Page) => {
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.accept();
    });
    return page;
  };
  return () => {
    const h = harness();
    return {
      h,
      rest: h.rest!,
      dialogs,
      open: async (route, seed) => watched(await h.open(route, seed)),
      async openWithStorage(route, seed, local) {
        // Signed out first, so that nothing is fetched or cached before the storage is written.
        const { secrets, ...rest } = seed;
        const page = watched(await h.open("/nowhere", rest));
        await page.waitForSelector(".app-frame");
        await page.evaluate(
          ({ secrets, local, route }) => {
            (window as any).__qvpnDouble.set({ secrets: secrets ?? {} });
            for (const [k, v] of Object.entries(local)) localStorage.setItem(k, v);
            history.replaceState(null, "", `#${route}`);
          },
          { secrets, local, route },
        );
        await page.reload({ waitUntil: "commit" });
        return page;
      },
    };
  };
}
