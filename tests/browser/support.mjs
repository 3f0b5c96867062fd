// What the browser tests share: Debian's chromium driven by playwright-core, and a stand-in for
// the live view's server that serves the page and the events a test writes.
import { execFile, execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const sourceRoot = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// The exit code CTest reads as skipped.
export const skipped = 77;

export function skip(why) {
    console.log(`skipped: ${why}`);
    process.exit(skipped);
}

// playwright-core as `npm ci` put it here; a machine without it skips rather than fails.
export async function playwright() {
    try {
        return await import("playwright-core");
    } catch {
        skip("no playwright-core here (npm ci in tests/browser; scripts/setup-deps does it)");
    }
}

// The chromium on PATH, or $CHROMIUM, as tests/records' screenshot script finds it: playwright
// downloads no browser of its own.
export function chromiumPath() {
    if (process.env.CHROMIUM)
        return process.env.CHROMIUM;
    for (const name of ["chromium", "chromium-browser"]) {
        try {
            return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
        } catch {
            // not this one
        }
    }
    skip("no chromium here (scripts/setup-deps installs it)");
}

export async function launchChromium() {
    const { chromium } = await playwright();
    const executablePath = chromiumPath();
    // As root chromium starts only without its sandbox, so it is turned off only there.
    const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
    return chromium.launch({ executablePath, args, timeout: 30000 });
}

// Fails the test with the words; every check of a test goes through it.
export function check(condition, words) {
    if (!condition)
        throw new Error(words);
}

// Waits for the condition in the page, failing with the words after the bound.
export async function waitInPage(page, fn, arg, words, timeout = 10000) {
    try {
        await page.waitForFunction(fn, arg, { timeout, polling: 50 });
    } catch (e) {
        throw new Error(`${words} (${e.message.split("\n")[0]})`);
    }
}

export function pageFile() {
    return readFileSync(join(sourceRoot, "live", "page", "index.html"));
}

// The page and an event stream of the test's own on a loopback port: the page exactly as the
// server embeds it, the events in the server's format.
export async function fixtureServer() {
    const streams = new Set();
    const server = http.createServer((request, response) => {
        if (request.url === "/") {
            response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
            response.end(pageFile());
        } else if (request.url === "/events") {
            response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
            response.write(": hello\n\n");
            streams.add(response);
            request.on("close", () => streams.delete(response));
        } else {
            response.writeHead(404);
            response.end();
        }
    });
    await new Promise(resolve => server.listen(0, "127.0.0.1", resolve));
    return {
        url: `http://127.0.0.1:${server.address().port}/`,
        viewers: () => streams.size,
        send(event, data, id) {
            const text = (id ? `id: ${id}\n` : "") + `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
            for (const stream of streams)
                stream.write(text);
        },
        close() {
            for (const stream of streams)
                stream.destroy();
            return new Promise(resolve => server.close(resolve));
        },
    };
}

// The tests' private PostgreSQL cluster (tests/support/pg-cluster), made by the CTest fixture
// line_database and named by LINE_DATABASE_FIXTURE: a database of the test's own in it, the schema
// made by its owner, each station its own role as `fingerprint-test line-roles` writes them and a
// reader's login, as docs/line-database.md sets a line up.
const stationPassword = "station-password-in-tests";

export function lineCluster({ runner, script, work }) {
    const state = process.env.LINE_DATABASE_FIXTURE;
    if (!state)
        throw new Error("no PostgreSQL cluster: LINE_DATABASE_FIXTURE names none (ctest starts it)");
    const env = { ...process.env };
    for (const line of readFileSync(join(state, "env"), "utf8").split("\n")) {
        const equals = line.indexOf("=");
        if (equals > 0)
            env[line.slice(0, equals)] = line.slice(equals + 1);
    }
    // The superuser's line first; every other user of the cluster is a station or the reader.
    const passfile = join(work, "passfile");
    writeFileSync(passfile, readFileSync(env.PGPASSFILE, "utf8") + `127.0.0.1:${env.PGPORT}:*:*:${stationPassword}\n`,
                  { mode: 0o600 });
    env.PGPASSFILE = passfile;
    const psql = (database, input) => execFileSync("psql", ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-U", "line_admin",
                                                            "-d", database, "-f", "-"],
                                                   { env, input, encoding: "utf8", timeout: 60000 }).trim();
    const url = (database, user) => `postgresql://${encodeURIComponent(user)}@127.0.0.1:${env.PGPORT}/${database}`;
    return {
        env,
        url,
        psql,
        setUpLine(database, stations, reader) {
            psql("postgres", `DROP DATABASE IF EXISTS ${database} WITH (FORCE); CREATE DATABASE ${database};`);
            // Nothing is sent from a file that does not exist: the schema alone is made.
            execFileSync(runner, ["upload", "--db", join(work, "no-such-records.db"), "--to", url(database, "line_admin")],
                         { env, timeout: 60000 });
            const quoted = [...stations, reader].map(n => `"${n.replaceAll('"', '""')}"`);
            psql(database, `DROP ROLE IF EXISTS ${quoted.join(", ")};`);
            const roles = execFileSync(runner, ["line-roles", ...stations], { env, encoding: "utf8", timeout: 60000 });
            psql(database, roles + quoted.slice(0, -1).map(q => `ALTER ROLE ${q} PASSWORD '${stationPassword}';\n`).join("")
                 + `CREATE ROLE ${quoted.at(-1)} LOGIN PASSWORD '${stationPassword}' IN ROLE line_reader;\n`);
        },
        // pg-cluster's stop, start and kill.
        control(command) {
            execFileSync(script, [command, state], { stdio: ["ignore", "inherit", "inherit"], timeout: 60000 });
        },
    };
}

// A program of the test's own, ended when the test ends; its output is kept for the failure's
// words, and a line it writes can be waited for.
export function started(program, args, options = {}) {
    const child = spawn(program, args, { stdio: [options.input ? "pipe" : "ignore", "pipe", "pipe"], ...options });
    let output = "";
    const waiters = [];
    const take = chunk => {
        output += chunk;
        for (const w of [...waiters]) {
            if (output.includes(w.text)) {
                waiters.splice(waiters.indexOf(w), 1);
                w.resolve();
            }
        }
    };
    child.stdout.setEncoding("utf8").on("data", take);
    child.stderr.setEncoding("utf8").on("data", take);
    const ended = new Promise(resolve => child.on("exit", code => resolve(code)));
    return {
        child,
        ended,
        output: () => output,
        waitFor(text, timeout = 10000) {
            if (output.includes(text))
                return Promise.resolve();
            return new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error(`${program} did not say "${text}" within ${timeout} ms: ${output}`)), timeout);
                waiters.push({ text, resolve: () => { clearTimeout(timer); resolve(); } });
                ended.then(code => reject(new Error(`${program} ended (${code}) before saying "${text}": ${output}`)));
            });
        },
        stop() {
            if (child.exitCode === null && child.signalCode === null)
                child.kill("SIGTERM");
            return ended;
        },
    };
}

// A station: a virtual sensor of its own on the virtual clock (a run is a few milliseconds), with
// the scenario's lines added, and its records file, and the console runner forwarding to the line.
export async function station({ name, runner, sensor, work, env, upload, scenario: extra = "" }) {
    const dir = join(work, name);
    mkdirSync(dir, { recursive: true });
    const scenario = join(dir, "scenario");
    writeFileSync(scenario, "clock virtual\nlatency all 1\n" + extra);
    const socket = join(dir, "run", "socket");
    const sensorProcess = started(sensor, ["--headless", "--socket", socket, "--scenario", scenario]);
    await sensorProcess.waitFor("virtual-sensor: listening on");
    const records = join(dir, "records.db");
    const stationEnv = { ...env, VIRTUAL_SENSOR_SOCKET: socket, XDG_DATA_HOME: join(dir, "data") };
    const runProgram = args => new Promise((resolve, reject) => {
        execFile(runner, args, { env: stationEnv, timeout: 60000, encoding: "utf8" }, (error, stdout, stderr) => {
            // 1: the unit failed; 5: the line database did not take the runs yet.
            if (error && ![1, 5].includes(error.code))
                reject(new Error(`fingerprint-test ${args.join(" ")}: ${error.message} ${stderr}`));
            else
                resolve({ code: error ? error.code : 0, stdout, stderr });
        });
    });
    return {
        name,
        // One run of a unit, forwarded; resolves when the runner has ended.
        run: serial => runProgram(["--station", name, "--serial", serial, "--db", records, "--upload", upload]),
        // A runner that starts a run for each serial written to it, as a scanner at the station
        // does, up to the number of runs given.
        scanner(runs) {
            const program = started(runner, ["--station", name, "--repeat", String(runs), "--serial-prompt", "--db", records,
                                             "--upload", upload],
                                    { env: stationEnv, input: true });
            return { scan: serial => program.child.stdin.write(serial + "\n"),
                     end: () => { program.child.stdin.end(); return program.ended; } };
        },
        upload: () => runProgram(["upload", "--db", records, "--to", upload]),
        // The station's runs as its own records keep them, newest first.
        async kept() {
            if (!existsSync(records))
                return [];
            const out = await runProgram(["history", "--db", records, "--json"]);
            return out.stdout.split("\n").filter(Boolean).map(l => JSON.parse(l));
        },
        stop: () => sensorProcess.stop(),
    };
}

export function freePort() {
    return new Promise(resolve => {
        const probe = net.createServer().listen(0, "127.0.0.1", () => {
            const { port } = probe.address();
            probe.close(() => resolve(port));
        });
    });
}
