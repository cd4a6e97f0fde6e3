// qor mcp's lifecycle through the SDK's client: initialize under both protocol versions, a tool
// list that the SDK's schemas and a JSON Schema compiler take, and the end at the end of input.
import assert from 'node:assert/strict';
import test from 'node:test';

import { connect, loadSdk, makeHome, RawServer, runQor, spoolRows } from './harness.mjs';

const sdk = await loadSdk();

test('the SDK client initializes under both protocol versions', async (t) => {
    const home = makeHome(t);
    for (const version of [undefined, '2025-06-18']) {
        const client = await connect(t, sdk, home, 'lifecycle-' + (version ?? 'latest'), { version });
        assert.equal(client.getServerVersion().name, 'qor');
        assert.ok(client.getServerCapabilities().tools, 'the server offers tools');
        assert.ok(client.getInstructions().length > 0);
        await client.ping();
        await client.close();
    }
});

test('initialize answers with the version asked for when it speaks it, else with its newest', async (t) => {
    const home = makeHome(t);
    const cases = [
        ['2025-11-25', '2025-11-25'],
        ['2025-06-18', '2025-06-18'],
        ['2024-11-05', '2025-11-25'],
        ['1999-01-01', '2025-11-25'],
    ];
    for (const [asked, answered] of cases) {
        const server = new RawServer(t, home, 'versions');
        const answer = await server.initialize(asked);
        assert.equal(answer.result.protocolVersion, answered, `asked ${asked}`);
        server.child.stdin.end();
        assert.equal(await server.exited, 0);
    }
});

test('the tool list passes the SDK schemas and every schema compiles', async (t) => {
    const home = makeHome(t);
    const client = await connect(t, sdk, home, 'tools');
    const { tools } = await client.listTools();
    const parsed = sdk.types.ListToolsResultSchema.safeParse({ tools });
    assert.ok(parsed.success, JSON.stringify(parsed.error));
    assert.deepEqual(tools.map((tool) => tool.name).sort(), ['ack', 'agents', 'inbox', 'send', 'wait']);
    const ajv = new sdk.Ajv({ strict: true, allowUnionTypes: true });
    for (const tool of tools) {
        assert.equal(tool.inputSchema.type, 'object', tool.name);
        assert.equal(tool.outputSchema.type, 'object', tool.name);
        ajv.compile(tool.inputSchema);
        ajv.compile(tool.outputSchema);
        assert.equal(tool.annotations.readOnlyHint, tool.name === 'agents', `${tool.name} readOnlyHint`);
        assert.ok(tool.description.length > 0 && tool.title.length > 0, tool.name);
    }
});

test('closing standard input ends the server promptly, unregistered, nothing lost', async (t) => {
    const home = makeHome(t);
    const server = new RawServer(t, home, 'closing');
    await server.initialize();
    // A message the agent never read: it stays waiting for the next reader.
    assert.equal(runQor(home, ['send', 'closing', '--from', 'x', 'unread']).status, 0);
    const agents = JSON.parse(runQor(home, ['agents', '--json']).stdout);
    assert.deepEqual(agents.map((agent) => agent.id), ['closing']);
    const started = Date.now();
    server.child.stdin.end();
    assert.equal(await server.exited, 0, server.stderr);
    // 1 s for the loop to see the end, and the inbox's close: its 2 s grace and up to 2 s of
    // reading what was accepted.
    assert.ok(Date.now() - started < 1000 + 4000, `ended after ${Date.now() - started} ms`);
    assert.deepEqual(JSON.parse(runQor(home, ['agents', '--json']).stdout), []);
    const waiting = spoolRows(home, 'closing').filter((row) => row.delivered === 0);
    assert.deepEqual(waiting.map((row) => row.body), ['unread']);
});

test('SIGTERM ends the server as the end of input does', async (t) => {
    const home = makeHome(t);
    const server = new RawServer(t, home, 'terminated');
    await server.initialize();
    server.child.kill('SIGTERM');
    assert.equal(await server.exited, 0, server.stderr);
    assert.deepEqual(JSON.parse(runQor(home, ['agents', '--json']).stdout), []);
});
