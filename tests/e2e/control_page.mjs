#!/usr/bin/env node
// Drives vantrel-host's control page in headless Chromium for end-to-end tests and prints one
// JSON result on standard output. Uses playwright-core from viewer/node_modules (npm ci there).
//
//   node control_page.mjs --url LOGIN_URL --actions JSON [--screenshot-dir DIR]
//
// LOGIN_URL is the address the agent printed (with its token). Actions, run in order after the
// page has loaded and shown its first state; each gives one entry of "results":
//   {"action":"click", "selector":S}            waits until S is there and enabled, clicks it
//   {"action":"select", "selector":S, "value":V}
//   {"action":"press", "selector":S, "key":K}    focuses S and presses K ("Enter", "Space")
//   {"action":"wait_text", "selector":S, "text":T}   until S's text holds T -> "text"
//   {"action":"state"}                          the page's /api/state, fetched by the page -> "state"
//   {"action":"foreign_post", "from":URL, "path":P, "body":B}
//       opens URL (a page of another origin) and has it POST B to the control page's P, as a
//       cross-site request would, with the browser's cookies -> "outcome" (what the page saw)
//   {"action":"screenshot", "name":"file.png", "width":W, "height":H}   (needs --screenshot-dir)
// Result: {"ok":bool, "results":[...], "page_errors":[...]}. Exit 0 when all succeeded.
import { createRequire } from 'node:module';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const require = createRequire(join(here, '../../viewer/package.json'));
const { chromium } = require('playwright-core');

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${name} needs a value`);
    if (name === '--url') options.url = value;
    else if (name === '--actions') options.actions = JSON.parse(value);
    else if (name === '--screenshot-dir') options.screenshotDir = value;
    else throw new Error(`unknown argument ${name}`);
  }
  if (!options.url || !options.actions) throw new Error('--url and --actions are required');
  return options;
}

async function run(page, context, action, options) {
  const timeout = action.timeout_ms ?? 20000;
  switch (action.action) {
    case 'click': {
      const target = page.locator(action.selector).first();
      await target.waitFor({ state: 'visible', timeout });
      await page.waitForFunction((s) => { const e = document.querySelector(s); return e && !e.disabled; }, action.selector, { timeout });
      await target.click({ timeout });
      return {};
    }
    case 'select':
      await page.locator(action.selector).first().selectOption(action.value, { timeout });
      return {};
    case 'press':
      await page.locator(action.selector).first().focus({ timeout });
      await page.keyboard.press(action.key);
      return {};
    case 'wait_text': {
      const handle = await page.waitForFunction(({ selector, text }) => {
        const e = document.querySelector(selector);
        return e && e.textContent.includes(text) ? e.textContent : null;
      }, { selector: action.selector, text: action.text }, { timeout });
      return { text: await handle.jsonValue() };
    }
    case 'state':
      return { state: await page.evaluate(async () => (await fetch('/api/state')).json()) };
    case 'foreign_post': {
      const other = await context.newPage();
      await other.goto(action.from);
      const target = new URL(action.path, page.url()).href;
      const outcome = await other.evaluate(async ({ target, body }) => {
        const results = {};
        // A plain cross-site form-like POST: no preflight, the cookie would go along if allowed.
        try {
          const r = await fetch(target, { method: 'POST', mode: 'no-cors', credentials: 'include', body, headers: { 'Content-Type': 'text/plain' } });
          results.simple = r.type;
        } catch (error) {
          results.simple = `error: ${error.message}`;
        }
        // The page's own kind of request, guessing the token: stopped by the preflight.
        try {
          const r = await fetch(target, { method: 'POST', credentials: 'include', body, headers: { 'Content-Type': 'application/json', 'X-Vantrel-Token': 'guess' } });
          results.json = r.status;
        } catch (error) {
          results.json = `error: ${error.message}`;
        }
        return results;
      }, { target, body: action.body });
      await other.close();
      return { outcome };
    }
    case 'screenshot':
      if (!options.screenshotDir) throw new Error('screenshot needs --screenshot-dir');
      if (action.width) await page.setViewportSize({ width: action.width, height: action.height ?? 800 });
      await page.screenshot({ path: join(options.screenshotDir, action.name), fullPage: true });
      return {};
    default:
      throw new Error(`unknown action ${action.action}`);
  }
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const profile = await mkdtemp(join(tmpdir(), 'vantrel-control-page-'));
  const output = { ok: false, results: [], page_errors: [] };
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.VANTREL_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS,
      viewport: { width: 1280, height: 900 },
    });
    const page = await context.newPage();
    page.on('pageerror', (error) => output.page_errors.push(String(error)));
    page.on('console', (message) => { if (message.type() === 'error') output.page_errors.push(message.text()); });
    await page.goto(options.url);
    await page.waitForFunction(() => document.getElementById('session-id').textContent.length > 8, null, { timeout: 20000 });
    output.ok = true;
    for (const action of options.actions) {
      try {
        output.results.push({ action: action.action, ok: true, ...(await run(page, context, action, options)) });
      } catch (error) {
        output.results.push({ action: action.action, ok: false, error: String(error.message ?? error) });
        output.ok = false;
        break;
      }
    }
  } catch (error) {
    output.ok = false;
    output.error = String(error.message ?? error);
  } finally {
    await context?.close().catch(() => {});
    await rm(profile, { recursive: true, force: true });
  }
  process.stdout.write(`${JSON.stringify(output)}\n`);
  process.exit(output.ok ? 0 : 1);
}

main();
