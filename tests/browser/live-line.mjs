// The live view as a supervisor watches it: `fingerprint-test serve` on the tests' PostgreSQL
// cluster, its page open in chromium, three stations each with its own runner and virtual sensor
// forwarding runs. Each tile changes as its station's runs reach the line database, without a
// reload; the database server restarted, the page catches up with every run once; the page is
// looked at on a phone and on a wall display.
//   node live-line.mjs RUNNER VIRTUAL_SENSOR PG_CLUSTER [--screenshots DIR]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, freePort, launchChromium, lineCluster, started, station, waitInPage } from "./support.mjs";

const [runner, sensor, script, option, shots] = process.argv.slice(2);
const screenshots = option === "--screenshots" ? shots : null;

const work = mkdtempSync(join(tmpdir(), "live-line-"));
const cleanup = [];
let browser;
let exitCode = 1;
try {
    browser = await launchChromium();
    const cluster = lineCluster({ runner, script, work });
    // Whatever happens here, the cluster is left running for the tests after this one.
    cleanup.push(() => cluster.control("start"));
    const names = ["st-A1", "st-A2", "st-A3"];
    cluster.setUpLine("liveview", names, "supervisor");

    // One station passes every unit, one fails every third at the interrupt pin, one every second.
    const scenarios = ["", "every 3 reply 103 -1\n", "every 2 reply 103 -1\n"];
    const stations = [];
    for (const [i, name] of names.entries()) {
        const s = await station({ name, runner, sensor, work, env: cluster.env, upload: cluster.url("liveview", name),
                                  scenario: scenarios[i] });
        cleanup.push(() => s.stop());
        stations.push(s);
    }

    const port = await freePort();
    const serve = started(runner, ["serve", "--from", cluster.url("liveview", "supervisor"), "--listen", `127.0.0.1:${port}`],
                          { env: cluster.env });
    cleanup.push(() => serve.stop());
    await serve.waitFor(`127.0.0.1:${port}`);

    const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
    await page.goto(`http://127.0.0.1:${port}/`);
    await waitInPage(page, () => document.getElementById("connection").textContent.startsWith("Live"), null,
                     "the page never connected to the server's events");
    await page.evaluate(() => { window.notReloaded = true; });
    check(await page.evaluate(() => !document.getElementById("empty").hidden), "the empty line does not say so");

    // The ids of each tile's runs as the page lists them, newest first.
    const listed = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll(".station")].map(
        t => [t.dataset.station, [...t.querySelectorAll(".runs li")].map(li => li.dataset.runId)])));
    // Waits until every tile lists exactly the runs its station's records keep.
    async function caughtUp(words) {
        const kept = {};
        for (const s of stations)
            kept[s.name] = (await s.kept()).map(r => r.id);
        try {
            await page.waitForFunction(expected => {
                for (const [name, ids] of Object.entries(expected)) {
                    const tile = document.querySelector(`.station[data-station="${name}"]`);
                    const shown = tile ? [...tile.querySelectorAll(".runs li")].map(li => li.dataset.runId) : [];
                    if (shown.join() !== ids.join())
                        return false;
                }
                return true;
            }, kept, { timeout: 15000, polling: 50 });
        } catch {
            throw new Error(`${words}: the page lists ${JSON.stringify(await listed())}, the stations kept ${JSON.stringify(kept)}`);
        }
        return kept;
    }

    // One station at a time: its tile changes, the others stay as they were.
    let unit = 0;
    for (const s of stations) {
        const before = await listed();
        await s.run(`SN-${4100 + ++unit}`);
        const kept = await caughtUp(`${s.name}'s run did not reach its tile`);
        for (const other of stations.filter(o => o !== s))
            check(JSON.stringify(kept[other.name]) === JSON.stringify(before[other.name] || []),
                  `${other.name}'s tile changed with ${s.name}'s run`);
    }
    check(await page.evaluate(() => window.notReloaded), "the page was loaded again");

    // The line database restarted: runs made while it was away wait in the stations' outboxes and
    // go as soon as it is back, while the server is still finding its way back to it.
    cluster.control("stop");
    for (const s of stations)
        await s.run(`SN-${4100 + ++unit}`);
    cluster.control("start");
    await Promise.all(stations.map(s => s.upload()));
    for (const s of stations)
        await s.run(`SN-${4100 + ++unit}`);
    const kept = await caughtUp("after the database's restart the page did not catch up");
    for (const s of stations)
        check(kept[s.name].length === 3, `${s.name} kept ${kept[s.name].length} runs, not 3`);
    // The figures catch up too: the server's summary counts every run, and says the database is back.
    try {
        await page.waitForFunction(() => document.getElementById("connection").className === ""
            && [...document.querySelectorAll(".station .faults")].every(f => f.textContent.startsWith("3 runs this shift")),
            null, { timeout: 15000, polling: 50 });
    } catch {
        throw new Error(`the figures did not catch up: ${await page.evaluate(() => document.getElementById("connection").textContent
            + " / " + [...document.querySelectorAll(".station .faults")].map(f => f.textContent).join(" / "))}`);
    }
    check(await page.evaluate(() => window.notReloaded), "the page was loaded again across the restart");

    // A wall display from across the room: the line's figures in one row, its two charts side by
    // side, the three stations in one row, all of it on the screen without scrolling.
    const wide = await page.evaluate(() => {
        const boxes = sel => [...document.querySelectorAll(sel)].map(e => e.getBoundingClientRect());
        return { figures: boxes("#line .figure"), charts: boxes(".chart"), tiles: boxes(".station"),
                 scroll: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight };
    });
    const oneRow = boxes => boxes.every(b => Math.abs(b.top - boxes[0].top) < 1);
    check(oneRow(wide.figures) && oneRow(wide.charts) && oneRow(wide.tiles), "on a wall display the rows break");
    check(wide.scroll <= 1920 && wide.height <= 1080, `on a wall display the page is ${wide.scroll} x ${wide.height}`);
    if (screenshots)
        await page.screenshot({ path: join(screenshots, "live-view-wide.png") });

    // A phone: one column, nothing wider than the screen.
    await page.setViewportSize({ width: 420, height: 900 });
    const narrow = await page.evaluate(() => {
        const tiles = [...document.querySelectorAll(".station, .chart, #line .figure")].map(e => e.getBoundingClientRect());
        const widest = Math.max(...[...document.querySelectorAll("main *")].map(e => e.getBoundingClientRect().right));
        return { lefts: new Set([...document.querySelectorAll(".station, .chart")].map(e => e.getBoundingClientRect().left)).size,
                 widest, scroll: document.documentElement.scrollWidth, tiles: tiles.length };
    });
    check(narrow.scroll <= 420 && narrow.widest <= 420, `on a phone the page is ${narrow.scroll} px wide, its widest part ends at ${narrow.widest}`);
    check(narrow.lefts === 1, "on a phone the stations and charts are not one column");
    if (screenshots)
        await page.screenshot({ path: join(screenshots, "live-view-narrow.png"), fullPage: true });
    console.log("ok   three stations' runs, a database restart and both layouts");
    exitCode = 0;
} catch (e) {
    console.log(`FAIL ${e.message}`);
} finally {
    for (const stop of cleanup.reverse())
        await stop();
    if (browser)
        await browser.close();
    rmSync(work, { recursive: true, force: true });
}
process.exit(exitCode);
