// Loads the boot page in headless chromium and reports, as one JSON line on stdout, whether the
// app mounted, which Content-Security-Policy violations and console messages the page produced,
// and what the boot watchdog left behind.
//
//   node tests/csp-check.mjs <url> [--wait-watchdog] [--storage-throws] [--cdp=http://127.0.0.1:PORT]
//
// --storage-throws makes every use of sessionStorage throw, as a browser with storage
// disabled does, and waits for the boot watchdog's reload (or 15 s); `loads` counts
// the page loads seen.
// With --cdp it works in the running browser behind that DevTools address (the tests start
// theirs with the shared launcher), in a context of its own; otherwise it starts one.
//
// Exit 0 with the report whatever the page did; exit 2 when this script itself fails (bad
// arguments, the browser did not start, the page could not be opened).
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

// The tests' browser (VORLIX_BROWSER_PATH, else Debian's) without the UI no test uses.
const CHROMIUM = fileURLToPath(new URL("./headless-chromium", import.meta.url));
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const MOUNT_DEADLINE_MS = 20_000;
// The watchdog fires 4 s after the page starts; the margin covers a slow, shared machine.
const WATCHDOG_TICK_MS = 4_000;
const WATCHDOG_MARGIN_MS = 2_000;
// A watchdog reload starts the page clock again, so waiting for it may span two page loads.
const WATCHDOG_DEADLINE_MS = 30_000;
const POLL_MS = 100;
const AUTORELOAD_KEY = "__vorlix_boot_autoreload__";
const STORAGE_RELOAD_DEADLINE_MS = 15_000;
const STORAGE_THROWS = `Object.defineProperty(window, "sessionStorage", {
  configurable: true,
  get() { throw new DOMException("storage is disabled", "SecurityError"); },
});`;

// Runs in every document before its own scripts; the binding carries each violation out of the
// page so a reload does not lose it.
const RECORD_VIOLATIONS = `(() => {
  const seen = (window.__cspViolations = window.__cspViolations || []);
  document.addEventListener("securitypolicyviolation", (e) => {
    const v = { directive: e.effectiveDirective || e.violatedDirective, blockedURI: e.blockedURI, sample: e.sample };
    seen.push(v);
    if (typeof window.__cspCheckReport === "function") window.__cspCheckReport(v);
  });
})();`;

function parseArgs(argv) {
  const flags = argv.filter((a) => a.startsWith("--"));
  const positional = argv.filter((a) => !a.startsWith("--"));
  const unknown = flags.filter(
    (f) => f !== "--wait-watchdog" && f !== "--storage-throws" && !f.startsWith("--cdp="),
  );
  if (positional.length !== 1 || unknown.length > 0) {
    throw new Error(
      "usage: node tests/csp-check.mjs <url> [--wait-watchdog] [--storage-throws] [--cdp=http://127.0.0.1:PORT]",
    );
  }
  const cdp = flags.find((f) => f.startsWith("--cdp="));
  return {
    url: positional[0],
    waitWatchdog: flags.includes("--wait-watchdog"),
    storageThrows: flags.includes("--storage-throws"),
    cdp: cdp ? cdp.slice("--cdp=".length) : null,
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Evaluates in the page, treating "the page is between documents" as "not yet".
async function evaluateQuietly(page, fn, arg) {
  try {
    return await page.evaluate(fn, arg);
  } catch {
    return undefined;
  }
}

async function pollUntil(deadlineMs, check) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (await check()) return true;
    await sleep(POLL_MS);
  }
  return false;
}

async function readState(page) {
  // The page may be reloading right now; ask again until a document answers.
  let state;
  await pollUntil(10_000, async () => {
    state = await evaluateQuietly(
      page,
      (key) => {
        let sessionKey = null;
        try {
          sessionKey = sessionStorage.getItem(key);
        } catch {}
        return {
          mounted: document.documentElement.dataset.appMounted === "1",
          bootFallbackPresent: document.getElementById("boot-fallback") !== null,
          sessionKey,
        };
      },
      AUTORELOAD_KEY,
    );
    return state !== undefined;
  });
  if (state === undefined) throw new Error("the page did not answer");
  return state;
}

async function run({ url, waitWatchdog, storageThrows, cdp }) {
  // Closing a browser reached over --cdp only drops this script's context and connection.
  const browser = cdp
    ? await chromium.connectOverCDP(cdp, { timeout: 60_000 })
    : await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: CHROMIUM_ARGS,
        timeout: 60_000,
      });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    const violations = [];
    const consoleTexts = [];
    await page.exposeBinding("__cspCheckReport", (_source, v) => {
      violations.push({ directive: v?.directive ?? null, blockedURI: v?.blockedURI ?? null, sample: v?.sample ?? null });
    });
    await page.addInitScript(RECORD_VIOLATIONS);
    if (storageThrows) await page.addInitScript(STORAGE_THROWS);
    let loads = 0;
    page.on("load", () => loads++);
    page.on("console", (message) => consoleTexts.push(message.text()));
    page.on("pageerror", (error) => consoleTexts.push(`pageerror: ${error.message}`));

    await page.goto(url, { waitUntil: "domcontentloaded", timeout: 30_000 });

    await pollUntil(MOUNT_DEADLINE_MS, async () =>
      (await evaluateQuietly(page, () => document.documentElement.dataset.appMounted === "1")) === true,
    );

    if (storageThrows) await pollUntil(STORAGE_RELOAD_DEADLINE_MS, async () => loads >= 2);

    if (waitWatchdog) {
      await pollUntil(WATCHDOG_DEADLINE_MS, async () => {
        const now = await evaluateQuietly(page, () => performance.now());
        return typeof now === "number" && now >= WATCHDOG_TICK_MS + WATCHDOG_MARGIN_MS;
      });
    }

    const state = await readState(page);
    return {
      mounted: state.mounted,
      violations,
      console: consoleTexts,
      bootFallbackPresent: state.bootFallbackPresent,
      sessionKey: state.sessionKey,
      loads,
    };
  } finally {
    await browser.close().catch(() => {});
  }
}

try {
  const report = await run(parseArgs(process.argv.slice(2)));
  process.stdout.write(`${JSON.stringify(report)}\n`);
  process.exit(0);
} catch (error) {
  process.stderr.write(`csp-check: ${error instanceof Error ? error.message : String(error)}\n`);
  process.exit(2);
}
