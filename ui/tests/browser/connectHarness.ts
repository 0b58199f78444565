/// <reference types="node" />
// The connection screen's browser tests: the built page talks to the account
// service double (its address built into the page, as a real build's is) and
// to the bridge double in place of the program.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, expect } from "vitest";
import { account, servers, start as startRest, type RestDouble } from "../doubles/rest";
import { calls, startHarness, type DoubleSeed, type Harness } from "./support/browser";

export const STORE_FILE = ".quelmar-vpn.dat";
export const berlin = servers[0];

/** A signed-in user with a chosen server; each part can be replaced. */
export function signedIn(extra: { file?: Record<string, unknown> } & DoubleSeed = {}): DoubleSeed {
  const { file, ...rest } = extra;
  return {
    secrets: {
      bearer_token: account.token,
      account_number: account.account_number,
      quelmar_vpn_username: account.vpn_auth.username,
      quelmar_vpn_password: account.vpn_auth.password,
    },
    stores: {
      [STORE_FILE]: {
        data: {
          device_name: account.device_name,
          auto_connect: true,
          selected_server: { name: berlin.name, configUrl: berlin.config_url, countryCode: "de", serverId: berlin.id },
          ...file,
        },
      },
    },
    ...rest,
  };
}

export interface ConnectHarness {
  h: Harness;
  rest: RestDouble;
  /**
   * A page at the route. `flags` go into browser storage first: the page
   * starts on a route that shows nothing, gets them, then goes to the route.
   */
  open(route: string, seed?: DoubleSeed, flags?: Record<string, string>): Promise<Page>;
}

/** One harness per file; after each test no other host was asked and no script error was thrown. */
export function useConnectHarness(): () => ConnectHarness {
  let c: ConnectHarness | undefined;
  beforeAll(async () => {
    const rest = await startRest(0);
    const h = await startHarness({ env: { QVPN_API_BASE_URL: rest.url }, allowHosts: [`127.0.0.1:${rest.port}`] });
    c = {
      h,
      rest,
      async open(route, seed = signedIn(), flags) {
        if (!flags) return h.open(route, seed);
        const page = await h.open("/nowhere", seed);
        await page.waitForSelector(".app-frame");
        await page.evaluate(
          ([f, r]) => {
            for (const [k, v] of Object.entries(f)) localStorage.setItem(k, v);
            location.hash = `#${r}`;
          },
          [flags, route] as const,
        );
        return page;
      },
    };
  });
  afterAll(async () => {
    await c?.h.close();
    await c?.rest.close();
  });
  beforeEach(() => c?.rest.reset());
  afterEach(async () => {
    await c!.h.closePages();
    expect(c!.h.foreign.splice(0)).toEqual([]);
    expect(c!.h.errors.splice(0)).toEqual([]);
  });
  return () => c!;
}

export const emit = (page: Page, event: string, payload: unknown = null) =>
  page.evaluate(([e, p]) => (window as any).__qvpnDouble.emit(e, p), [event, payload] as const);
export const setDouble = (page: Page, changes: Record<string, unknown>) =>
  page.evaluate((c) => (window as any).__qvpnDouble.set(c), changes);
export const listenerCounts = (page: Page) =>
  page.evaluate(() => (window as any).__qvpnDouble.listenerCounts() as Record<string, number>);
export const notifications = (page: Page) =>
  page.evaluate(() => (window as any).__qvpnDouble.state().notifications as { title: string; body: string | null }[]);
export const commands = async (page: Page, ...names: string[]) =>
  (await calls(page)).filter((c) => names.includes(c.cmd));
export const flag = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

export async function waitForStatus(page: Page, status: string) {
  await page.waitForSelector(`.dashboard[data-status='${status}']`, { timeout: 10_000 });
}
/** The connection screen is shown and follows the events. */
export async function dashboardReady(page: Page) {
  await page.waitForSelector(".dashboard");
  await page.waitForFunction(() => {
    const c = (window as any).__qvpnDouble.listenerCounts();
    return c["vpn-status"] === 1 && c["vpn-log"] === 1 && c["tray-disconnect"] === 1;
  });
  // The days chip shows the account's days once the home data is in.
  await page.waitForFunction(() => document.querySelector(".dashboard__days")?.textContent !== "0 days");
}
