// Starting Chromium for the viewer's browser tests, the test host page, and drive.mjs.
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM_ARGS } from '../e2e/drive.mjs';

export const CHROMIUM = process.env.VANTREL_CHROMIUM ?? '/usr/bin/chromium';

// Why browser tests cannot run here, or null when they can.
export async function browserUnavailable() {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is missing (apt-get install chromium)`;
  try {
    await import('playwright-core');
  } catch {
    return 'playwright-core is not installed (run npm ci in viewer/)';
  }
  return null;
}

// The `skip` option of the browser tests: false, or why they cannot run. With
// VANTREL_REQUIRE_BROWSER set, a missing browser fails instead.
export async function browserSkip() {
  const unavailable = await browserUnavailable();
  if (unavailable && process.env.VANTREL_REQUIRE_BROWSER) throw new Error(`browser tests cannot run: ${unavailable}`);
  return unavailable ? `browser tests skipped: ${unavailable}` : false;
}

const DRIVE = fileURLToPath(new URL('../e2e/drive.mjs', import.meta.url));

// Runs drive.mjs with these arguments: its exit code, its parsed JSON result (null when it printed
// none) and its raw output. The time limit only catches a run that hangs: each of its waits has
// its own, and on a loaded machine starting Chromium alone took 40 s and a whole run 100 s.
export function drive(args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [DRIVE, ...args], { timeout: 300000 }, (error, stdout, stderr) => {
      let result = null;
      try {
        result = JSON.parse(stdout);
      } catch {
        // Reported by the caller with the raw output.
      }
      resolve({ code: error ? error.code : 0, result, stdout, stderr });
    });
  });
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const profile = await mkdtemp(join(tmpdir(), 'vantrel-viewer-test-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: { width: 1280, height: 800 },
  });
  await context.grantPermissions(['microphone']);
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Opens the test host page and waits for its session id.
export async function openHost(context, serverUrl, query = '') {
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error(`host page: ${error}`));
  await page.goto(`${serverUrl}test/support/host.html${query}`);
  const sessionId = await page.waitForFunction(() => window.hostState?.sessionId, null, { timeout: 15000 });
  // A click lets the page's own AudioContext (the tone of media mode) run.
  await page.mouse.click(1, 1);
  return { page, sessionId: await sessionId.jsonValue() };
}

export async function eventually(check, { timeoutMs = 20000, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
