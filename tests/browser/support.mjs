// What the browser tests share: Debian's chromium driven by playwright-core, and a stand-in for
// the live view's server that serves the page and the events a test writes.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import http from "node:http";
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
