// What the tests of qor mcp and qor hook share: the MCP SDK (from the build tree, where
// scripts/install-deps mcp-sdk put it), a temporary home per test, qor run as a child, and a
// raw line client for the requests that no SDK would send.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

export const QOR = process.env.QOR_CLI;
const SDK_DIR = process.env.QOR_MCP_SDK;

// Exit status that CTest counts as skipped (SKIP_RETURN_CODE).
const SKIPPED = 77;

async function importSdk(relative) {
    return import(pathToFileURL(join(SDK_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm', relative)).href);
}

// The SDK's client, or a skip with the reason when it is not installed.
export async function loadSdk() {
    if (!QOR) throw new Error('QOR_CLI names no qor program');
    try {
        const { Client } = await importSdk('client/index.js');
        const { StdioClientTransport } = await importSdk('client/stdio.js');
        const types = await importSdk('types.js');
        const ajvModule = await import(pathToFileURL(join(SDK_DIR, 'node_modules', 'ajv', 'dist', 'ajv.js')).href);
        const Ajv = ajvModule.default.default ?? ajvModule.default;
        return { Client, StdioClientTransport, types, Ajv };
    } catch (error) {
        console.log(`skipped: the MCP SDK is not installed in ${SDK_DIR} (run scripts/install-deps mcp-sdk BUILD_DIR): ${error.message}`);
        process.exit(SKIPPED);
    }
}

// A home of its own for each test, removed at the end.
export function makeHome(t) {
    const home = mkdtempSync(join(tmpdir(), 'qor-mcp-'));
    t.after(() => rmSync(home, { recursive: true, force: true }));
    return home;
}

function environment(home) {
    return { ...process.env, QOR_HOME: home, QOR_OWL: '' };
}

// Runs qor to its end: { status, stdout, stderr }.
export function runQor(home, args, input = '') {
    const result = spawnSync(QOR, args, { env: environment(home), input: Buffer.from(input), timeout: 60000 });
    return { status: result.status, stdout: result.stdout.toString('utf8'), stderr: result.stderr.toString('utf8'), bytes: result.stdout };
}

// The waiting (not delivered) rows of the agent's spool, as qor spool list --json reads them.
export function spoolRows(home, owl) {
    const listed = runQor(home, ['spool', 'list', owl, '--json']);
    if (listed.status !== 0) return [];
    return JSON.parse(listed.stdout);
}

// A transport that asks for an older protocol version in its initialize, as a host of that
// version does; everything else passes unchanged.
export function olderVersionTransport(transport, version) {
    const send = transport.send.bind(transport);
    transport.send = (message, options) => {
        if (message.method === 'initialize') message = { ...message, params: { ...message.params, protocolVersion: version } };
        return send(message, options);
    };
    return transport;
}

// The SDK's client connected to `qor mcp --as owl` with the extra arguments; stopped at the end.
export async function connect(t, sdk, home, owl, { args = [], capabilities = {}, version } = {}) {
    const client = new sdk.Client({ name: 'qor-tests', version: '1' }, { capabilities });
    let transport = new sdk.StdioClientTransport({
        command: QOR,
        args: ['mcp', '--as', owl, ...args],
        env: { QOR_HOME: home, PATH: process.env.PATH ?? '', ...(process.env.TSAN_OPTIONS ? { TSAN_OPTIONS: process.env.TSAN_OPTIONS } : {}) },
        stderr: 'pipe',
    });
    if (version) transport = olderVersionTransport(transport, version);
    await client.connect(transport);
    t.after(() => client.close());
    return client;
}

// qor mcp as a child spoken to line by line: send() writes one line (an object is written as
// JSON), next() gives the next line read, parsed, or fails after the timeout.
export class RawServer {
    constructor(t, home, owl, args = []) {
        this.child = spawn(QOR, ['mcp', '--as', owl, ...args], { env: environment(home), stdio: ['pipe', 'pipe', 'pipe'] });
        this.lines = [];
        this.waiters = [];
        this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
        this.stderr = '';
        this.child.stderr.on('data', (data) => { this.stderr += data.toString(); });
        let buffered = Buffer.alloc(0);
        this.child.stdout.on('data', (data) => {
            buffered = Buffer.concat([buffered, data]);
            for (let end = buffered.indexOf(10); end >= 0; end = buffered.indexOf(10)) {
                this.lines.push(buffered.subarray(0, end).toString('utf8'));
                buffered = buffered.subarray(end + 1);
            }
            this.wakeWaiters();
        });
        this.child.stdout.on('end', () => { this.ended = true; this.wakeWaiters(); });
        t.after(() => { if (this.child.exitCode === null) this.child.kill('SIGKILL'); });
    }
    wakeWaiters() {
        for (const wake of this.waiters.splice(0)) wake();
    }
    send(message) {
        const text = typeof message === 'string' || Buffer.isBuffer(message) ? message : JSON.stringify(message);
        this.child.stdin.write(text);
        this.child.stdin.write('\n');
    }
    async next(timeoutMs = 60000) {
        const deadline = Date.now() + timeoutMs;
        while (this.lines.length === 0) {
            if (this.ended) throw new Error('qor mcp ended its output; stderr: ' + this.stderr);
            const left = deadline - Date.now();
            if (left <= 0) throw new Error('no line from qor mcp within ' + timeoutMs + ' ms');
            await new Promise((resolve) => {
                const timer = setTimeout(resolve, left);
                this.waiters.push(() => { clearTimeout(timer); resolve(); });
            });
        }
        return JSON.parse(this.lines.shift());
    }
    // The answer to one request, skipping notifications.
    async request(id, method, params) {
        this.send({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
        for (;;) {
            const message = await this.next();
            if ('id' in message) return message;
        }
    }
    async initialize(version = '2025-11-25', capabilities = {}) {
        const answer = await this.request(0, 'initialize', { protocolVersion: version, capabilities, clientInfo: { name: 'raw', version: '1' } });
        this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
        return answer;
    }
}

// Waits until check() holds, looking every 20 ms, at most timeoutMs.
export async function until(check, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    while (!(await check())) {
        if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}
