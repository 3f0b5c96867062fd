// The live view's page in chromium, fed made-up figures by a stand-in server: what it shows for
// an empty line, one station, a yield on either side of the threshold, a quiet station, texts
// from the records that look like markup, and its layouts on a phone and a wall display.
import { check, fixtureServer, launchChromium, waitInPage } from "./support.mjs";

const now = Date.parse("2027-01-04T10:30:00Z");
const iso = ms => new Date(ms).toISOString();
const minutesAgo = m => iso(now - m * 60000);

// The summary's shapes as docs/live-view.md gives them; the server judges a yield by its target.
const share = (of, passed) => ({ of, passed, rate: of ? passed / of : null, below_target: of > 0 && passed / of < 0.95 });
const figures = (runs, fp, final, faults = 0) => ({ runs, station_faults: faults, first_pass_yield: fp, final_yield: final });
const none = figures(0, share(0, 0), share(0, 0));

let sequence = 0;
function run(station, minutes, verdict, extra = {}) {
    ++sequence;
    return { id: `00000000-0000-4000-8000-${String(sequence).padStart(12, "0")}`, station, station_sequence: sequence,
             serial: `SN${1000 + sequence}`, start_utc: minutesAgo(minutes), utc_offset_s: 3600, verdict,
             fault: verdict === "fail" ? "unit" : "", first_failing_step: verdict === "fail" ? 4 : 0, ...extra };
}

function station(name, lastMinutes, hour, shift, runs = [], quiet = false) {
    return { station: name, last_run_utc: lastMinutes === null ? null : minutesAgo(lastMinutes), quiet, hour, shift,
             last_runs: runs };
}

const svg = bars => `<svg width="400" height="60" viewBox="0 0 400 60" role="img" aria-label="chart">` +
    bars.map((h, i) => `<rect x="${i * 40}" y="${60 - h}" width="30" height="${h}" fill="#5c7cae"/>`).join("") + `</svg>`;

function summary(stations, line = {}, charts = {}) {
    return {
        generated_utc: iso(now), hour_start_utc: "2027-01-04T10:00:00.000Z", shift_start_utc: "2027-01-04T06:00:00.000Z",
        yield_target: 0.95, quiet_after_s: 600, line_database: { connected: true, message: "" },
        line: { hour: none, shift: none, runs_per_hour: [], first_failing_steps: [],
                charts: { runs_per_hour: "", first_failing_steps: "", ...charts }, ...line },
        stations,
    };
}

// Each case: the summary sent, then what the page must show.
const cases = [
    {
        name: "an empty line",
        summary: summary([]),
        async expect(page) {
            const state = await page.evaluate(() => ({
                empty: !document.getElementById("empty").hidden,
                tiles: document.querySelectorAll(".station").length,
                values: [...document.querySelectorAll("#line .value")].map(e => e.textContent),
                charts: [...document.querySelectorAll(".chart .none")].map(e => e.textContent),
            }));
            check(state.empty, "the empty line's words are not shown");
            check(state.tiles === 0, `${state.tiles} station tiles on an empty line`);
            check(state.values.join("|") === "\u2013|\u2013|\u2013|\u2013|0", `line figures ${state.values.join("|")}`);
            check(state.charts.length === 2, "a chart without runs says nothing in its place");
        },
    },
    {
        name: "one station",
        summary: summary([station("st-1", 60, none, figures(30, share(29, 28), share(29, 29)), [run("st-1", 60, "pass")])],
                         { shift: figures(30, share(29, 28), share(29, 29)) }),
        async expect(page) {
            const state = await page.evaluate(() => ({
                empty: !document.getElementById("empty").hidden,
                tiles: document.querySelectorAll(".station").length,
                hour: document.querySelector(".station .yields .figure").textContent,
                shift: document.querySelector(".station .yields .figure:nth-child(2)").className,
                runs: document.querySelector(".station .faults").textContent,
            }));
            check(!state.empty && state.tiles === 1, "one station's tile is not shown alone");
            check(state.hour.includes("\u2013") && state.hour.includes("no units yet"), `an hour without units reads "${state.hour}"`);
            check(state.shift.includes("good"), `28 of 29 (96.6 %) at a 95 % target reads ${state.shift}`);
            check(state.runs === "30 runs this shift; no station faults", `the tile says "${state.runs}"`);
        },
    },
    {
        name: "yields either side of the target",
        summary: summary([station("st-1", 1, figures(20, share(20, 19), share(20, 19)), figures(100, share(100, 94), share(100, 99), 3))],
                         { hour: figures(20, share(20, 19), share(20, 20)), shift: figures(100, share(100, 94), share(100, 99)) }),
        async expect(page) {
            const line = await page.$$eval("#line .figure", boxes => boxes.map(b => [b.className, b.querySelector(".value").textContent,
                                                                                      b.querySelector(".detail").textContent]));
            const expected = [["good", "95.0 %", "\u2714 \u2265 95 %"], ["low", "94.0 %", "\u25BC under 95 %"],
                              ["good", "100.0 %", "\u2265 95 %"], ["good", "99.0 %", "\u2265 95 %"]];
            expected.forEach(([css, value, words], i) => {
                const [className, shown, detail] = line[i];
                check(className.includes(css) && shown === value && detail.includes(words),
                      `line figure ${i}: ${className} ${shown} "${detail}", not ${css} ${value} "${words}"`);
            });
            // Under the target it is not green, in the value nor in its frame.
            const colours = await page.$eval("#line .figure.low", b => [getComputedStyle(b.querySelector(".value")).color,
                                                                         getComputedStyle(b).borderLeftColor]);
            check(colours.every(c => c === "rgb(198, 40, 40)"), `a low yield is drawn ${colours}`);
            const faults = await page.$eval(".station .faults", f => [f.className, f.textContent]);
            check(faults[0].includes("some") && faults[1] === "100 runs this shift; 3 station faults, in no yield",
                  `the station's faults read ${faults}`);
        },
    },
    {
        name: "quiet stations",
        summary: summary([station("st-1", 1, none, none), station("st-2", 25, none, none, [], true),
                          station("st-3", 3, none, none), station("st-4", 80, none, none, [], true)]),
        async expect(page, server) {
            const quiet = () => page.$$eval(".station", tiles => tiles.map(t => [t.dataset.station, t.classList.contains("quiet"),
                                                                                 t.querySelector(".quietmark").textContent]));
            const marked = list => list.filter(q => q[1]).map(q => q[0]).join();
            const first = await quiet();
            check(marked(first) === "st-2,st-4", `quiet: ${marked(first) || "none"}, not st-2,st-4`);
            check(first[1][2] === "\u25F7 Quiet: no run for 25 min" && first[3][2] === "\u25F7 Quiet: no run for 1 h 20 min",
                  `the marks read "${first[1][2]}", "${first[3][2]}"`);
            // The time goes on between the server's summaries, and a station that runs again is
            // quiet no more, before the next summary says so.
            await page.clock.runFor(5 * 60000);
            const r = run("st-2", 0, "pass");
            server.send("run", r, r.id);
            await waitInPage(page, () => !document.querySelector("[data-station='st-2']").classList.contains("quiet"), null,
                             "a quiet station's run left its mark on");
            const later = await quiet();
            check(marked(later) === "st-4" && later[3][2] === "\u25F7 Quiet: no run for 1 h 25 min", `then: ${JSON.stringify(later)}`);
        },
    },
    {
        name: "records' texts that look like markup",
        summary: summary([station("st-<b>1</b>", 1, none, none,
                                  [run("st-<b>1</b>", 1, "fail", { serial: "<img src=x onerror=\"window.pwned=1\">",
                                                                    failure_text: "<script>window.pwned=2</script>" })])],
                         {}, { first_failing_steps: `<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" onload="window.pwned=3">` +
                                       `<script>window.pwned=4</script><a href="javascript:window.pwned=5"><rect width="5" height="5"/></a>` +
                                       `<foreignObject><img xmlns="http://www.w3.org/1999/xhtml" src="x" onerror="window.pwned=6"/></foreignObject>` +
                                       `<text x="1" y="9">&lt;b&gt;step&lt;/b&gt;</text></svg>`,
                           runs_per_hour: svg([10, 30, 50]) }),
        async expect(page) {
            await page.clock.runFor(500);
            const state = await page.evaluate(() => ({
                pwned: window.pwned,
                name: document.querySelector(".station .name").textContent,
                serial: document.querySelector(".runs .serial").textContent,
                images: document.querySelectorAll("img, script:not(:first-of-type), a, foreignObject, b").length,
                text: document.querySelector("#pareto-chart text").textContent,
                bars: document.querySelectorAll("#hours-chart rect").length,
                handlers: [...document.querySelectorAll(".chart *")].flatMap(e => [...e.attributes])
                    .filter(a => a.name.startsWith("on") || a.name.includes("href")).length,
            }));
            check(state.pwned === undefined, `markup from the records ran (window.pwned = ${state.pwned})`);
            check(state.name === "st-<b>1</b>" && state.serial === "<img src=x onerror=\"window.pwned=1\">",
                  `station and serial not shown as text: ${state.name} ${state.serial}`);
            check(state.handlers === 0, `${state.handlers} handlers or links kept in the charts`);
            check(state.images === 0, `${state.images} elements made from the records' markup`);
            check(state.text === "<b>step</b>", `the chart's text reads ${state.text}`);
            check(state.bars === 3, `the hours chart has ${state.bars} of its 3 bars`);
        },
    },
    {
        name: "runs arriving on the stream",
        summary: summary([station("st-2", 5, none, none, [run("st-2", 5, "pass")]), station("st-4", 5, none, none)]),
        async expect(page, server) {
            const tag = r => r.id.slice(-2);
            const before = tag(this.summary.stations[0].last_runs[0]);
            await page.evaluate(() => { window.notReloaded = true; });
            const rows = () => page.$$eval(".station", tiles => tiles.map(t => t.dataset.station + ":" +
                [...t.querySelectorAll(".runs li")].map(li => li.dataset.runId.slice(-2) + li.querySelector(".verdict").textContent).join(",")));
            const newer = run("st-2", 1, "fail", { fault: "station", failure_reason: "service-access-denied" });
            server.send("run", newer, newer.id);
            server.send("run", newer, newer.id);      // sent again after a reconnection
            const first = run("st-3", 0, "pass");
            server.send("run", first, first.id);
            await waitInPage(page, () => document.querySelectorAll(".runs li").length === 3, null, "the runs did not arrive");
            const shown = (await rows()).join(" ");
            const expected = `st-2:${tag(newer)}Station fault,${before}Pass st-3:${tag(first)}Pass st-4:`;
            check(shown === expected, `tiles read ${shown}, not ${expected}`);
            check(await page.evaluate(() => window.notReloaded), "the page was loaded again");
            // Only the latest eight of a station stay: older ones given late are not listed.
            const older = [...Array(9)].map((_, i) => run("st-3", 10 + i, "pass"));
            for (const r of older)
                server.send("run", r, r.id);
            await waitInPage(page, () => document.querySelectorAll("[data-station='st-3'] .runs li").length === 8, null,
                             "a tile does not keep eight runs");
            const kept = (await rows())[1];
            check(kept.startsWith(`st-3:${tag(first)}Pass,${tag(older[0])}Pass`) && !kept.includes(tag(older[8])),
                  `st-3 keeps ${kept}`);
        },
    },
    {
        name: "the line database away, then a fresh start",
        summary: { ...summary([station("st-1", 2, none, none, [run("st-1", 2, "pass")]), station("st-2", 2, none, none)]),
                   line_database: { connected: false, message: "could not connect to the line database" } },
        async expect(page, server) {
            const status = await page.$eval("#connection", e => [e.className, e.textContent]);
            check(status[0] === "lost" && status[1].startsWith("The line database is away (could not connect to the line database)"),
                  `with the database away the page says ${status}`);
            // The server could not tell what the page missed: it starts again from the summary.
            server.send("rebuild", {});
            server.send("summary", summary([station("st-3", 1, none, none, [run("st-3", 1, "pass")])]));
            await waitInPage(page, () => [...document.querySelectorAll(".station")].map(t => t.dataset.station).join() === "st-3"
                                         && document.getElementById("connection").className === "",
                             null, "the page did not start afresh from the new summary");
        },
    },
];

const browser = await launchChromium();
const server = await fixtureServer();
let failures = 0;
try {
    for (const c of cases) {
        const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
        try {
            await page.clock.install({ time: now });
            await page.goto(server.url);
            await waitInPage(page, () => document.getElementById("connection").textContent.startsWith("Live"), null,
                             "the page never connected to its events");
            server.send("summary", c.summary);
            await waitInPage(page, () => document.querySelectorAll("#line .figure").length === 5, null, "the summary was not shown");
            await c.expect(page, server);
            console.log(`ok   ${c.name}`);
        } catch (e) {
            ++failures;
            console.log(`FAIL ${c.name}: ${e.message}`);
        } finally {
            await page.close();
        }
    }
} finally {
    await server.close();
    await browser.close();
}
process.exit(failures ? 1 : 0);
