// The other side of cdp_bench: Runtime.evaluate round trips through playwright-core's
// CDP sessions on the browser the C++ side started. Run with the front end's directory
// as the working directory (playwright-core is installed there).
// Usage: node cdp_bench.mjs <devtools port> <samples>
// Prints one JSON line: {"page": [ns, ...], "browser": [ns, ...]}.
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.cwd(), 'package.json'));
const { chromium } = require('playwright-core');

const port = Number(process.argv[2]);
const samples = Number(process.argv[3] ?? 1000);
const warmup = 50;

async function timed(send) {
  for (let i = 0; i < warmup; i++) await send();
  const out = [];
  for (let i = 0; i < samples; i++) {
    const start = process.hrtime.bigint();
    await send();
    out.push(Number(process.hrtime.bigint() - start));
  }
  return out;
}

const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
const context = browser.contexts()[0];
const page = context.pages()[0] ?? (await context.newPage());
// The same request our client sends from cdp_eval.
const params = { expression: '1 + 1', awaitPromise: true, returnByValue: true, timeout: 10000 };

const pageSession = await context.newCDPSession(page);
const pageTimes = await timed(() => pageSession.send('Runtime.evaluate', params));
await pageSession.detach();

const browserSession = await browser.newBrowserCDPSession();
const browserTimes = await timed(() => browserSession.send('SystemInfo.getProcessInfo'));
await browserSession.detach();

process.stdout.write(JSON.stringify({ page: pageTimes, browser: browserTimes }) + '\n');
// Leaves the browser running: the C++ side owns it.
process.exit(0);
