// The live view's figures: from a run's commit on the line database to its row in the page's DOM
// with 64 stations forwarding, what 100 open viewers cost `fingerprint-test serve` (memory per
// viewer, its CPU idle and under load), and whether its memory and the page's stay flat while
// runs keep coming. Prints bench/run's lines: NAME measured floor ratio goal ok|over.
//   node bench/live_view.mjs BUILD_DIR [LOAD_SECONDS]
// The load's 120 s default stands for an hour: 64 stations, one unit each a second, make as many
// runs as a line of 64 stations testing a unit each 30 s makes in an hour (7,680).
// A private cluster of its own (tests/support/pg-cluster) with commit timestamps on, so each run's
// commit time is the server's own; the page is Debian's chromium on the same clock.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, launchChromium, lineCluster, sourceRoot, started, station } from "../tests/browser/support.mjs";

const build = process.argv[2] || "build-bench";
const loadSeconds = Number(process.argv[3] || 120);
const stationCount = 64;
const viewerCount = 100;
const runner = join(build, "console", "fingerprint-test");
const sensor = join(build, "sim", "virtual-sensor");
const script = join(sourceRoot, "tests", "support", "pg-cluster");

const log = (...words) => console.error(...words);

function quantity(value, unit) {
    return (value < 10 ? value.toFixed(3) : value.toFixed(1)) + unit;
}
// A figure held to a limit alone, or shown for context (no limit).
function figure(name, value, unit, limit) {
    if (!(value >= 0) || Number.isNaN(value)) {
        console.log(`${name} n/a n/a n/a - over`);
        return;
    }
    const goal = limit === undefined ? "- -" : `<${quantity(limit, unit)} ${value < limit ? "ok" : "over"}`;
    console.log(`${name} ${quantity(value, unit)} - - ${goal}`);
}
function percentile(sorted, fraction) {
    return sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)] : NaN;
}
const median = values => percentile([...values].sort((a, b) => a - b), 0.5);

// serve's resident memory (KiB) and CPU time (s) as the kernel counts them.
function processFigures(pid) {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    const ticks = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));
    return { rssKiB: rss, cpuSeconds: (Number(fields[11]) + Number(fields[12])) / ticks };
}
async function cpuShare(pid, seconds) {
    const before = processFigures(pid).cpuSeconds;
    const start = process.hrtime.bigint();
    await new Promise(resolve => setTimeout(resolve, seconds * 1000));
    const wall = Number(process.hrtime.bigint() - start) / 1e9;
    return 100 * (processFigures(pid).cpuSeconds - before) / wall;
}

// A viewer as the server sees one: a stream of events read as fast as they come. One of them
// notes when each run's event arrives, to tell the server's part of the time from the page's.
function viewer(url, arrivals) {
    return new Promise((resolve, reject) => {
        const request = http.get(url, response => {
            let rest = "";
            response.setEncoding("utf8").on("data", chunk => {
                if (!arrivals)
                    return;
                const now = Date.now();
                const lines = (rest + chunk).split("\n");
                rest = lines.pop();
                for (const line of lines) {
                    if (line.startsWith("id: ") && !arrivals.has(line.slice(4)))
                        arrivals.set(line.slice(4), now);
                }
            });
            resolve(request);
        });
        request.on("error", reject);
    });
}

const work = mkdtempSync(join(tmpdir(), "bench-live-view-"));
const state = join(work, "cluster");
const cleanup = [];
try {
    execFileSync(script, ["setup", state], { stdio: ["ignore", "inherit", "inherit"] });
    cleanup.push(() => execFileSync(script, ["cleanup", state], { stdio: "inherit" }));
    process.env.LINE_DATABASE_FIXTURE = state;
    const cluster = lineCluster({ runner, script, work });
    cluster.psql("postgres", "ALTER SYSTEM SET track_commit_timestamp = on;");
    cluster.control("stop");
    cluster.control("start");

    const names = [...Array(stationCount)].map((_, i) => `bench-${String(i + 1).padStart(2, "0")}`);
    cluster.setUpLine("bench_live", names, "bench_viewer");
    const port = await freePort();
    const serve = started(runner, ["serve", "--from", cluster.url("bench_live", "bench_viewer"), "--listen", `127.0.0.1:${port}`],
                          { env: cluster.env });
    cleanup.push(() => serve.stop());
    await serve.waitFor(`127.0.0.1:${port}`);
    const pid = serve.child.pid;
    const base = `http://127.0.0.1:${port}/`;

    // The page, with a watcher of the test's own (not the page's) that notes when each run's row
    // first enters the DOM, on the machine's clock as the server's commit time is.
    const browser = await launchChromium();
    cleanup.push(() => browser.close());
    const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
    await page.addInitScript(() => {
        window.firstSeen = new Map();
        new MutationObserver(records => {
            const now = performance.timeOrigin + performance.now();
            for (const r of records) {
                for (const node of r.addedNodes) {
                    const rows = node.nodeType === 1 ? [node, ...node.querySelectorAll("[data-run-id]")] : [];
                    for (const row of rows) {
                        if (row.dataset && row.dataset.runId && !window.firstSeen.has(row.dataset.runId))
                            window.firstSeen.set(row.dataset.runId, now);
                    }
                }
            }
        }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(base);
    await page.waitForFunction(() => document.getElementById("connection").textContent.startsWith("Live"));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const pageMetrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map(m => [m.name, m.value]));

    // Memory per viewer: serve alone with the page, then with 100 more streams open.
    await new Promise(resolve => setTimeout(resolve, 1000));
    const alone = processFigures(pid).rssKiB;
    const arrivals = new Map();
    const viewers = await Promise.all([...Array(viewerCount)].map((_, i) => viewer(base + "events", i === 0 ? arrivals : null)));
    cleanup.push(() => viewers.forEach(v => v.destroy()));
    await new Promise(resolve => setTimeout(resolve, 1000));
    const watched = processFigures(pid).rssKiB;
    figure("live_view_memory_per_viewer", (watched - alone) / viewerCount, "KiB");
    // Long enough for the keep-alives (15 s) and a summary without runs (30 s).
    figure("live_view_idle_cpu", await cpuShare(pid, 35), "%", 1);

    // 64 stations, each its runner and virtual sensor, a unit scanned at each about once a second
    // (a run itself takes a few milliseconds on the virtual clock).
    const stations = await Promise.all(names.map(name => station({ name, runner, sensor, work, env: cluster.env,
                                                                   upload: cluster.url("bench_live", name) })));
    cleanup.push(() => Promise.all(stations.map(s => s.stop())));
    const scanners = stations.map(s => s.scanner(loadSeconds));
    const samples = [];
    const pageSamples = [];
    const loadStart = Date.now();
    const cpuBefore = processFigures(pid).cpuSeconds;
    for (let second = 0; second < loadSeconds; ++second) {
        // Spread over the second, as stations are not in step.
        scanners.forEach((s, i) => setTimeout(() => s.scan(`SN-${second}-${i}`), (1000 * i) / scanners.length));
        await new Promise(resolve => setTimeout(resolve, 1000));
        samples.push(processFigures(pid).rssKiB);
        pageSamples.push((await pageMetrics()).JSHeapUsedSize / 1024);
    }
    const loadCpu = 100 * (processFigures(pid).cpuSeconds - cpuBefore) / ((Date.now() - loadStart) / 1000);
    await Promise.all(scanners.map(s => s.end()));
    await Promise.all(stations.map(s => s.upload()));
    await new Promise(resolve => setTimeout(resolve, 2000));

    const commits = cluster.psql("bench_live", "SELECT run_id, extract(epoch FROM pg_xact_commit_timestamp(xmin)) * 1000 FROM runs;")
        .split("\n").filter(Boolean).map(l => l.split("|"));
    const seen = new Map(await page.evaluate(() => [...window.firstSeen]));
    const latencies = commits.filter(([id]) => seen.has(id)).map(([id, at]) => seen.get(id) - Number(at)).sort((a, b) => a - b);
    log(`${commits.length} runs committed, ${latencies.length} reached the page's DOM`);
    const streamed = commits.filter(([id]) => arrivals.has(id)).map(([id, at]) => arrivals.get(id) - Number(at)).sort((a, b) => a - b);
    figure("live_view_commit_to_stream_p50", percentile(streamed, 0.5), "ms");
    figure("live_view_commit_to_stream_p99", percentile(streamed, 0.99), "ms");
    figure("live_view_commit_to_dom_p50", percentile(latencies, 0.5), "ms");
    figure("live_view_commit_to_dom_p99", percentile(latencies, 0.99), "ms", 500);
    console.log(`live_view_runs_on_page ${latencies.length} ${commits.length} - =${commits.length} ${latencies.length === commits.length ? "ok" : "over"}`);
    figure("live_view_load_cpu", loadCpu, "%");
    // Flat: the last fifth of the load against the second (the first is the stations' start),
    // within what the allocator's own swings take; and what it grew by per 1,000 runs.
    const fifth = Math.max(1, Math.floor(samples.length / 5));
    const growth = values => (median(values.slice(-fifth)) - median(values.slice(fifth, 2 * fifth))) / 1024;
    figure("live_view_serve_memory_growth", Math.max(0, growth(samples)), "MiB", 1);
    figure("live_view_serve_memory_per_1000_runs", Math.max(0, 1024 * growth(samples) / (commits.length * 3 / 5) * 1000), "KiB");
    figure("live_view_page_heap_growth", Math.max(0, growth(pageSamples)), "MiB", 1);
    log(`serve RSS ${samples.map(s => (s / 1024).toFixed(1)).join(" ")} MiB`);
    log(`page heap ${pageSamples.map(s => (s / 1024).toFixed(1)).join(" ")} MiB`);
} catch (e) {
    log(`live_view: ${e.stack}`);
    console.log("live_view_commit_to_dom_p99 n/a n/a n/a - over");
} finally {
    for (const stop of cleanup.reverse()) {
        try {
            await stop();
        } catch (e) {
            log(`live_view: cleanup: ${e.message}`);
        }
    }
    rmSync(work, { recursive: true, force: true });
}
