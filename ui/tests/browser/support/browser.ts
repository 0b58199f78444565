/// <reference types="node" />
// Debian's chromium, headless, driving the built page with the bridge double
// in place of the program. Every request to a host other than the page's own
// (127.0.0.1) is refused and recorded, so a test can assert there was none.
import { readFileSync, rmSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { start as startRest, type RestDouble } from "../../doubles/rest";
import { buildPage, uiRoot } from "./buildPage";
import { serveDirectory, type StaticServer } from "./staticServer";

const doubleScript = readFileSync(join(uiRoot, "tests/doubles/bridge/bridge-double.js"), "utf8");
export const outDir = join(uiRoot, "tests/browser/out");

export interface DoubleSeed {
  stores?: Record<string, { data: Record<string, unknown>; saved?: Record<string, unknown> }>;
  storeLoadError?: string | null;
  secrets?: Record<string, string>;
  secretsUnreachable?: boolean;
  /** The keyring is locked: stored secrets are neither read nor deleted, none is written. */
  secretsLocked?: boolean;
  autostart?: boolean;
  status?: string;
  windowsSetup?: Record<string, unknown>;
  /** Command -> error text; "delete_secret account_number" refuses that key only. */
  failing?: Record<string, string>;
  /** Commands whose answers wait for __qvpnDouble.release(command). */
  held?: string[];
  delays?: Record<string, number>;
  killSwitch?: boolean;
  connectAfterMs?: number | null;
  update?: { version?: string; date?: string | null; body?: string | null } | null;
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface OpenOptions {
  /**
   * The page's clock stands still from before its first script: its timers
   * (the double's delayed answers among them) run only when the test moves
   * the clock on with page.clock.runFor or lets it go with page.clock.resume.
   */
  holdClock?: boolean;
}

export interface Harness {
  origin: string;
  /**
   * The account service double the page was built against, when the test file
   * did not name a service of its own in QVPN_API_BASE_URL; its switches and
   * log start afresh for every test.
   */
  rest?: RestDouble;
  /** A new page (312 x 640, like the window) with the double seeded; requests to other hosts land in `foreign`. */
  open(route: string, seed?: DoubleSeed, file?: string, options?: OpenOptions): Promise<Page>;
  foreign: string[];
  /** Uncaught script errors of any page. */
  errors: string[];
  /** Closes the pages opened so far. */
  closePages(): Promise<void>;
  close(): Promise<void>;
}

export interface HarnessOptions {
  /** Build settings (QVPN_*) the page is built with, such as the account service double's address. */
  env?: Record<string, string>;
  /** Further hosts ("127.0.0.1:port") the pages may reach, such as that double. */
  allowHosts?: string[];
}

export async function startHarness(options: HarnessOptions = {}): Promise<Harness> {
  // Signed-in pages ask the account service at once; unless a test brings its
  // own, they get the working double on 127.0.0.1.
  const ownService = !options.env?.QVPN_API_BASE_URL && !process.env.QVPN_API_BASE_URL;
  const rest: RestDouble | undefined = ownService ? await startRest(0) : undefined;
  const dist = buildPage({ ...(rest ? { QVPN_API_BASE_URL: rest.url } : {}), ...options.env });
  const server: StaticServer = await serveDirectory(dist);
  const browser: Browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
  const contexts: BrowserContext[] = [];
  const foreign: string[] = [];
  const errors: string[] = [];
  mkdirSync(outDir, { recursive: true });
  const allowed = new Set([new URL(server.origin).host, ...(rest ? [`127.0.0.1:${rest.port}`] : []), ...(options.allowHosts ?? [])]);

  return {
    origin: server.origin,
    rest,
    foreign,
    errors,
    async open(route, seed = {}, file = "/", options = {}) {
      const context = await browser.newContext({ viewport: { width: 312, height: 640 } });
      contexts.push(context);
      await context.route("**", (r) => {
        const url = new URL(r.request().url());
        if (allowed.has(url.host)) return r.continue();
        foreign.push(url.href);
        return r.abort("blockedbyclient");
      });
      await context.addInitScript((s) => {
        (window as unknown as { __QVPN_DOUBLE_SEED__: unknown }).__QVPN_DOUBLE_SEED__ = s;
      }, seed);
      await context.addInitScript({ content: doubleScript });
      // The history length the page starts with, before any of its scripts navigate.
      await context.addInitScript(() => {
        (window as unknown as { __startLength: number }).__startLength = history.length;
      });
      const page = await context.newPage();
      page.on("pageerror", (e) => errors.push(e.message));
      if (options.holdClock) {
        await page.clock.install();
        await page.clock.pauseAt(Date.now() + 1_000);
      }
      await page.goto(`${server.origin}${file}#${route}`, { waitUntil: "commit" });
      return page;
    },
    async closePages() {
      for (const c of contexts.splice(0)) await c.close();
    },
    async close() {
      for (const c of contexts.splice(0)) await c.close();
      await browser.close();
      await server.close();
      await rest?.close();
      rmSync(dist, { recursive: true, force: true });
    },
  };
}

export const calls = (page: Page) => page.evaluate(() => (window as any).__qvpnDouble.calls() as Call[]);
export const doubleState = (page: Page) => page.evaluate(() => (window as any).__qvpnDouble.state());
/** Entries the page added to the history since it loaded (replacements add none). */
export const addedEntries = (page: Page) => page.evaluate(() => history.length - (window as any).__startLength);
export const fragment = (page: Page) => page.evaluate(() => location.hash);
/**
 * Waits as long as any other wait of the page (Playwright's 30 s): a first
 * screen comes only after the page has loaded and the program has answered,
 * which on a loaded machine takes seconds.
 */
export async function waitForFragment(page: Page, hash: string) {
  await page.waitForFunction((h) => location.hash === h, hash);
}
export const screenshot = (page: Page, name: string) => page.screenshot({ path: join(outDir, `${name}.png`) });

/**
 * One harness per test file: built page, server and browser before the first
 * test; after each test its pages are closed and it must have asked no other
 * host for anything and thrown no script error.
 */
export function useHarness(): () => Harness {
  let h: Harness | undefined;
  beforeAll(async () => {
    h = await startHarness();
  });
  afterAll(async () => {
    await h?.close();
  });
  afterEach(async () => {
    await h!.closePages();
    h!.rest?.reset();
    expect(h!.foreign.splice(0)).toEqual([]);
    expect(h!.errors.splice(0)).toEqual([]);
  });
  return () => h!;
}
