/// <reference types="node" />
// The account screens' browser tests: the built page talks to the account
// service double on 127.0.0.1 (its address is built into the page, as a real
// build's service address is) and to the bridge double in place of the program.
import type { Page } from "playwright-core";
import { start as startRest, type RestDouble } from "../doubles/rest";
import { afterAll, beforeAll, beforeEach } from "vitest";
import { doubleState, useHarness, type DoubleSeed, type Harness } from "./support/browser";

export interface AuthHarness {
  h: Harness;
  rest: RestDouble;
  /** A page at the route; requests to the account service double pass, every other host stays refused. */
  open(route: string, seed?: DoubleSeed): Promise<Page>;
}

/**
 * One harness per test file, as `useHarness` gives, with the account service
 * double started first so that the page is built with its address; its
 * switches and log start afresh for every test.
 */
export function useAuthHarness(): () => AuthHarness {
  let rest: RestDouble | undefined;
  let before: string | undefined;
  beforeAll(async () => {
    rest = await startRest(0);
    before = process.env.QVPN_API_BASE_URL;
    process.env.QVPN_API_BASE_URL = rest.url;
  });
  const harness = useHarness();
  beforeAll(() => {
    if (before === undefined) delete process.env.QVPN_API_BASE_URL;
    else process.env.QVPN_API_BASE_URL = before;
  });
  afterAll(async () => {
    await rest?.close();
  });
  beforeEach(() => rest!.reset());

  return () => ({
    h: harness(),
    rest: rest!,
    async open(route, seed) {
      const page = await harness().open(route, seed);
      // Signed-out screens ask the service nothing before the user acts, so
      // this is in place before the first request.
      await page.route(`${rest!.url}/**`, (r) => r.continue());
      return page;
    },
  });
}

/** The bridge double keeps its own state in session storage; that is the program's side, not the page's. */
const DOUBLE_STATE_KEY = "__qvpn_bridge_double__";

/** Everything the page keeps in browser storage, by place. */
export const browserStorage = (page: Page) =>
  page.evaluate((skip) => {
    const dump = (s: Storage) =>
      Object.fromEntries(
        Array.from({ length: s.length }, (_, i) => s.key(i)!)
          .filter((k) => k !== skip)
          .map((k) => [k, s.getItem(k)]),
      );
    return { local: dump(localStorage), session: dump(sessionStorage) };
  }, DOUBLE_STATE_KEY);

export const STORE_FILE = ".quelmar-vpn.dat";

/** The secret store's items and the store file as the program would have written it. */
export async function nativeStorage(page: Page) {
  const s = await doubleState(page);
  return { secrets: s.secrets as Record<string, string>, file: (s.stores[STORE_FILE]?.saved ?? {}) as Record<string, unknown> };
}

/** Every text anywhere inside a value, at any depth. */
export function textsIn(v: unknown): string[] {
  if (typeof v === "string") return [v];
  if (Array.isArray(v)) return v.flatMap(textsIn);
  if (typeof v === "object" && v !== null) return Object.entries(v).flatMap(([k, x]) => [k, ...textsIn(x)]);
  return [];
}

/** Every navigation from now on as "push #/x" or "replace #/x". */
export async function recordNavigations(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const w = window as unknown as { __navigations: string[] };
    w.__navigations = [];
    for (const kind of ["push", "replace"] as const) {
      const original = history[`${kind}State`].bind(history);
      history[`${kind}State`] = (data: unknown, unused: string, url?: string | URL | null) => {
        original(data, unused, url);
        w.__navigations.push(`${kind} ${location.hash}`);
      };
    }
  });
  return () => page.evaluate(() => (window as unknown as { __navigations: string[] }).__navigations);
}
