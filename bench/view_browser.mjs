// The page of 'lumvex view' in Debian's headless Chromium for a few seconds (bench_view's phase 2):
// prints "page F fps, N frames in S s". Usage: node view_browser.mjs URL SECONDS
const [url, seconds = "6"] = process.argv.slice(2);
let chromium;
try {
  ({ chromium } = await import(new URL("../tests/view/node_modules/playwright-core/index.mjs", import.meta.url)));
} catch {
  console.log("no playwright-core (scripts/setup.sh installs it in tests/view)");
  process.exit(0);
}
const browser = await chromium.launch({
  executablePath: process.env.LUMVEX_CHROMIUM || "/usr/bin/chromium",
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
await page.goto(url);
await page.waitForFunction(() => window.lumvexView.framesShown > 10);
const start = await page.evaluate(() => [window.lumvexView.framesShown, performance.now()]);
await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
const end = await page.evaluate(() => [window.lumvexView.framesShown, performance.now()]);
const frames = end[0] - start[0];
const span = (end[1] - start[1]) / 1000;
console.log(`page ${(frames / span).toFixed(2)} fps, ${frames} frames in ${span.toFixed(2)} s`);
await browser.close();
