// 'lumvex view' in a real browser: Debian's Chromium, headless, driven by playwright-core (which
// downloads no browser). For the virtual handset and for a camera and the microphone of a private
// PipeWire graph (lumvex-test-graph, started and stopped here), the page must show pictures that
// change from frame to frame, read back a new zoom, take a photo with its Exif values, and show the
// spectrum's peak at the microphone's 440 Hz tone; a screenshot of each is kept in LUMVEX_VIEW_OUT.
// Without the token, on an address that needs one, every request gets 403 and an empty body; a
// read-only page refuses changes; clients that send garbage, open many connections or never read
// do not stop the live viewer.
//
// Environment: LUMVEX_CLI (the lumvex program), LUMVEX_TEST_GRAPH (lumvex-test-graph),
// LUMVEX_VIEW_OUT (where the screenshots go), LUMVEX_CHROMIUM (optional: the browser; else
// 'chromium' on PATH). Exit 0: passed; 1: failed; 77: skipped (the browser cannot run here).
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdirSync, accessSync, constants } from "node:fs";
import net from "node:net";
import http from "node:http";
import path from "node:path";
import assert from "node:assert/strict";

const SKIP = 77;
const cli = process.env.LUMVEX_CLI;
const graphProgram = process.env.LUMVEX_TEST_GRAPH;
const outDir = process.env.LUMVEX_VIEW_OUT || ".";
mkdirSync(outDir, { recursive: true });

let chromiumLib;
try {
  chromiumLib = (await import("playwright-core")).chromium;
} catch (e) {
  console.log(`SKIP: playwright-core is not installed in tests/view (scripts/setup.sh runs npm ci there): ${e.message}`);
  process.exit(SKIP);
}

function findChromium() {
  if (process.env.LUMVEX_CHROMIUM) return process.env.LUMVEX_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir || ".", name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

const children = [];
const stderrOf = new Map();  // child -> function giving what it wrote on standard error
function stopAll() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  }
}
process.on("exit", stopAll);

// Starts a process and waits for the first stdout line matching pattern; resolves with the match.
function start(program, args, env, pattern) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  children.push(child);
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  stderrOf.set(child, () => stderr);
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program}: no '${pattern}' within 60 s; stderr: ${stderr}`)), 60000);
    lines.on("line", (line) => {
      const match = line.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match, stderr: () => stderr });
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${program} ${args.join(" ")} exited with ${code} before '${pattern}'; stderr: ${stderr}`));
    });
  });
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  const done = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  child.kill("SIGTERM");
  return done;
}

const startView = (args, env = {}) => start(cli, args, env, /open (http:\/\/\S+)/);

// ---- the page, in the browser --------------------------------------------------------------------

async function pictureSignature(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById("picture");
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let hash = 0;
    for (let i = 0; i < data.length; i += 97) hash = (hash * 31 + data[i]) >>> 0;
    return `${canvas.width}x${canvas.height}:${hash}`;
  });
}

async function checkPage(browser, url, { name, zoom, width, height, format }) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url);
  // The picture: frames arrive and differ from one another.
  await page.waitForFunction(() => window.lumvexView.framesShown >= 3, null, { timeout: 30000 });
  const first = await pictureSignature(page);
  const firstFrame = await page.evaluate(() => window.lumvexView.frame);
  await page.waitForFunction((n) => window.lumvexView.frame > n + 2, firstFrame, { timeout: 30000 });
  const second = await pictureSignature(page);
  assert.notEqual(first, second, `${name}: the picture did not change between frames`);
  assert.ok(first.startsWith(`${width}x${height}:`), `${name}: picture is ${first}, expected ${width}x${height}`);
  // The figures from the stream-health call.
  await page.waitForFunction(() => (window.lumvexView.lastEvent || {}).delivered > 0, null, { timeout: 30000 });
  const info = await page.textContent("#frameInfo");
  assert.match(info, new RegExp(`${width}x${height} ${format}`), `${name}: frame figures: ${info}`);
  assert.match(info, /delivered \d+, dropped \d+/, `${name}: frame figures: ${info}`);

  // Zoom: the range is the library's, the read-back value the camera's after the change.
  const range = await page.textContent("#range-zoom");
  assert.match(range, /^1 to \d+/, `${name}: zoom range ${range}`);
  await page.locator("#ctl-zoom").fill(String(zoom));
  await page.waitForFunction((z) => document.getElementById("rb-zoom").textContent === String(z), zoom,
                             { timeout: 10000 });
  const state = await (await page.request.get(new URL("/api/state" + new URL(url).search, url).toString())).json();
  assert.equal(state.controls.zoom.value, zoom, `${name}: the server reads back zoom ${state.controls.zoom.value}`);

  // A photo, shown with its Exif values.
  await page.click("#photo");
  await page.waitForFunction(() => {
    const img = document.getElementById("photoImage");
    return img.complete && img.naturalWidth > 0 && window.lumvexView.photo;
  }, null, { timeout: 30000 });
  const exif = await page.textContent("#exif");
  assert.match(exif, /size\s*\d+x\d+/, `${name}: photo table: ${exif}`);

  // The spectrum's peak at the test tone.
  await page.waitForFunction(() => {
    const m = document.getElementById("peak").textContent.match(/peak ([\d.]+) Hz/);
    return m && Math.abs(Number(m[1]) - 440) < 5;
  }, null, { timeout: 30000 });
  const peak = await page.textContent("#peak");
  await page.screenshot({ path: path.join(outDir, `view-${name}.png`) });
  assert.deepEqual(errors, [], `${name}: page errors`);
  console.log(`ok ${name}: frames change (${first} -> ${second}), zoom read back ${zoom}, photo: ${exif.trim()}, ${peak}`);
  return page;
}

// The page switches the camera (the picture's size follows) and echo cancellation (the virtual
// microphone's voice processing halves its tone: -6 dB becomes -12 dB).
async function checkSwitches(page) {
  await page.selectOption("#camera", "virtual.camera.front");
  await page.waitForFunction(() => {
    const c = document.getElementById("picture");
    return c.width === 1280 && c.height === 720 && (window.lumvexView.lastEvent || {}).camera === "virtual.camera.front";
  }, null, { timeout: 30000 });
  // Resolution and frame rate, each read back after the change.
  for (const [size, w, h] of [["640x480", 640, 480], ["1280x720", 1280, 720]]) {
    await page.selectOption("#ctl-resolution", size);
    await page.waitForFunction(([size, w, h]) => {
      const c = document.getElementById("picture");
      return document.getElementById("rb-resolution").textContent === size && c.width === w && c.height === h;
    }, [size, w, h], { timeout: 30000 });
  }
  await page.locator("#ctl-frameRate").fill("60");
  await page.locator("#ctl-frameRate").dispatchEvent("change");
  await page.waitForFunction(() => document.getElementById("rb-frameRate").textContent === "60", null,
                             { timeout: 10000 });
  await page.check("#echo");
  await page.waitForFunction(() => {
    const m = document.getElementById("peak").textContent.match(/at (-?[\d.]+) dB/);
    return m && Math.abs(Number(m[1]) + 12) < 0.5;
  }, null, { timeout: 30000 });
  await page.uncheck("#echo");
  await page.waitForFunction(() => {
    const m = document.getElementById("peak").textContent.match(/at (-?[\d.]+) dB/);
    return m && Math.abs(Number(m[1]) + 6) < 0.5;
  }, null, { timeout: 30000 });
  console.log("ok switches: the front camera's 1280x720 picture, 640x480 and back, 60 fps read back; echo cancellation on (-12 dB) and off (-6 dB)");
}

// ---- plain HTTP checks ---------------------------------------------------------------------------

async function checkToken(base, token) {
  for (const target of ["/", "/api/state", "/frame.jpg", "/events", "/photo.jpg", "/nothing"]) {
    for (const query of ["", "?token=", "?token=0123", `?token=${token.slice(0, -1)}x`]) {
      const response = await fetch(base + target + query);
      const body = await response.arrayBuffer();
      assert.equal(response.status, 403, `${target}${query} without the token: ${response.status}`);
      assert.equal(body.byteLength, 0, `${target}${query} without the token has a body`);
    }
  }
  const post = await fetch(base + "/api/set", { method: "POST", body: new URLSearchParams({ name: "zoom", value: "2" }) });
  assert.equal(post.status, 403, "a change without the token");
  const good = await fetch(`${base}/api/state?token=${token}`);
  assert.equal(good.status, 200, "with the token");
  console.log("ok token: every request without it is refused with 403 and nothing else");
}

async function checkReadOnly(url) {
  const base = new URL(url);
  const cases = [["zoom", "2"], ["camera", "virtual.camera.front"], ["torch", "100"], ["echo", "1"]];
  for (const [name, value] of cases) {
    const response = await fetch(new URL("/api/set", base), { method: "POST", body: new URLSearchParams({ name, value }) });
    assert.equal(response.status, 403, `read-only ${name}: ${response.status}`);
  }
  const state = await (await fetch(new URL("/api/state", base))).json();
  assert.equal(state.controls.zoom.value, 1, "read-only: zoom changed");
  assert.equal(state.camera, "virtual.camera.back", "read-only: camera changed");
  // A page of another site that renames itself to this address (DNS rebinding) sends its own Host.
  const status = await new Promise((resolve, reject) => {
    http.get({ host: base.hostname, port: base.port, path: "/api/state", headers: { Host: "attacker.example" } },
             (r) => { r.resume(); resolve(r.statusCode); }).on("error", reject);
  });
  assert.equal(status, 403, "a request under another host name");
  const cross = await fetch(new URL("/api/set", base), { method: "POST", headers: { Origin: "http://attacker.example" },
                                                        body: new URLSearchParams({ name: "zoom", value: "2" }) });
  assert.equal(cross.status, 403, "a change posted by another site's page");
  console.log("ok read-only: changes are refused, nothing changed");
}

// Garbage, a flood of idle connections and a client that asks for frames and never reads: the live
// viewer keeps getting frames meanwhile.
async function checkHostileClients(page, url) {
  const { hostname, port } = new URL(url);
  const sockets = [];
  const open = () => new Promise((resolve) => {
    const s = net.connect({ host: hostname, port: Number(port) }, () => resolve(s));
    s.on("error", () => resolve(s));
    sockets.push(s);
  });
  const garbage = await open();
  garbage.write("\x00\xff\x13 NOT HTTP AT ALL\r\n\r\n".repeat(50));
  const stalled = await open();
  stalled.pause();  // asks for frames and never reads the answers
  for (let i = 0; i < 40; ++i) stalled.write("GET /frame.jpg?after=0 HTTP/1.1\r\nHost: " + `${hostname}:${port}` + "\r\n\r\n");
  for (let i = 0; i < 200; ++i) await open();  // connections that say nothing
  const before = await page.evaluate(() => window.lumvexView.frame);
  await page.waitForFunction((n) => window.lumvexView.frame > n + 30, before, { timeout: 60000 });
  for (const s of sockets) s.destroy();
  console.log("ok hostile clients: the live viewer kept receiving frames");
}

// ---- the run -------------------------------------------------------------------------------------

const executable = findChromium();
if (!executable) {
  console.log("SKIP: no chromium on PATH (scripts/setup.sh installs Debian's chromium), nor LUMVEX_CHROMIUM");
  process.exit(SKIP);
}
let browser;
try {
  browser = await chromiumLib.launch({
    executablePath: executable,
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
} catch (e) {
  console.log(`SKIP: ${executable} cannot run here: ${e.message.split("\n")[0]}`);
  process.exit(SKIP);
}

let failed = false;
try {
  // The virtual handset, on the default-style loopback address.
  {
    const view = await startView(["--virtual", "view", "--listen", "127.0.0.1:0", "--camera", "virtual.camera.back"]);
    const url = view.match[1];
    const page = await checkPage(browser, url, { name: "virtual", zoom: 2.5, width: 1920, height: 1080,
                                                    format: "420f" });
    await checkSwitches(page);
    await checkHostileClients(page, url);
    await page.close();
    assert.equal(await stop(view.child), 130, "lumvex view (virtual) on SIGTERM");
  }
  // The token on another address (127.0.0.2 is on this machine's loopback interface).
  {
    const view = await startView(["--virtual", "view", "--listen", "127.0.0.2:0"]);
    const url = new URL(view.match[1]);
    const token = url.searchParams.get("token");
    assert.match(token || "", /^[0-9a-f]{32}$/, `the printed address carries no token: ${url}`);
    await checkToken(`http://${url.host}`, token);
    const page = await browser.newPage();
    await page.goto(url.toString());  // the page, opened with its token, carries it on every request
    await page.waitForFunction(() => window.lumvexView.framesShown >= 2 && window.lumvexView.lastEvent, null,
                               { timeout: 30000 });
    await page.close();
    assert.equal(await stop(view.child), 130, "lumvex view (token) on SIGTERM");
  }
  {
    const view = await startView(["--virtual", "view", "--listen", "127.0.0.1:0", "--read-only"]);
    await checkReadOnly(view.match[1]);
    assert.equal(await stop(view.child), 130, "lumvex view (read-only) on SIGTERM");
  }
  // A camera and the microphone of a private PipeWire graph.
  if (graphProgram) {
    const graph = await start(graphProgram, [], {}, /^ready XDG_RUNTIME_DIR=(.*)$/);
    try {
      // The private graph only: the host finds it through XDG_RUNTIME_DIR.
      delete process.env.PIPEWIRE_REMOTE;
      delete process.env.PIPEWIRE_RUNTIME_DIR;
      const view = await startView(["view", "--listen", "127.0.0.1:0", "--camera", "demo.camera.front", "--mic",
                                    "demo.mic.usb"], { XDG_RUNTIME_DIR: graph.match[1] });
      const page = await checkPage(browser, view.match[1], { name: "pipewire", zoom: 3, width: 1280, height: 720,
                                                       format: "420v" }  /* an NV12 camera: video range */);
      await page.close();
      assert.equal(await stop(view.child), 130, "lumvex view (PipeWire) on SIGTERM");
    } finally {
      await stop(graph.child);
    }
  }
} catch (e) {
  failed = true;
  console.log(`FAILED: ${e.stack || e}`);
} finally {
  await browser.close();
  stopAll();
}
// A sanitizer build's report goes to the test's own output, where CI looks for it.
for (const [child, stderr] of stderrOf) {
  if (/Sanitizer|runtime error:/.test(stderr())) {
    failed = true;
    console.log(`FAILED: ${child.spawnargs.join(" ")} reported:\n${stderr()}`);
  }
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
