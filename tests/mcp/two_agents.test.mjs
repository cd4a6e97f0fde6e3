// Two qor mcp processes as two agents, through the SDK's client: they send to each other, read,
// ack and wait; a message read and not acked comes back to the next qor mcp of its agent; and
// the loop guard refuses sends past its cap with a tool error that says when to retry.
import assert from 'node:assert/strict';
import test from 'node:test';

import { connect, loadSdk, makeHome, spoolRows } from './harness.mjs';

const sdk = await loadSdk();

async function call(client, name, args = {}) {
    return client.callTool({ name, arguments: args });
}

test('two agents send to each other, wait, read and ack', async (t) => {
    const home = makeHome(t);
    const alice = await connect(t, sdk, home, 'alice');
    const bob = await connect(t, sdk, home, 'bob');

    // bob waits first; alice's send ends the wait with the message.
    const waiting = call(bob, 'wait', { seconds: 20 });
    const sent = await call(alice, 'send', { to: 'bob', body: 'hello bob' });
    assert.equal(sent.isError, false);
    assert.equal(sent.structuredContent.route, 'live');
    assert.equal(sent.structuredContent.to, 'bob');
    assert.deepEqual(JSON.parse(sent.content[0].text), sent.structuredContent);
    const waited = await waiting;
    assert.equal(waited.structuredContent.messages.length, 1);
    const [message] = waited.structuredContent.messages;
    assert.equal(message.from, 'alice');
    assert.equal(message.body, 'hello bob');
    assert.equal(message.road, 'live');
    assert.equal(message.id, sent.structuredContent.id);

    const acked = await call(bob, 'ack', { ids: [message.id] });
    assert.deepEqual(acked.structuredContent, { acked: 1 });
    assert.deepEqual(spoolRows(home, 'bob').filter((row) => row.delivered === 0), []);

    // A reply, read with inbox; a wait with nothing there returns empty when its time is up.
    await call(bob, 'send', { to: 'alice', body: 'hello alice' });
    let inbox = await call(alice, 'inbox', {});
    for (let tries = 0; inbox.structuredContent.messages.length === 0 && tries < 100; ++tries) {
        inbox = await call(alice, 'wait', { seconds: 1 });
    }
    assert.deepEqual(inbox.structuredContent.messages.map((m) => [m.from, m.body]), [['bob', 'hello alice']]);
    const started = Date.now();
    const empty = await call(alice, 'wait', { seconds: 0.3 });
    assert.deepEqual(empty.structuredContent.messages, []);
    assert.ok(Date.now() - started >= 250);

    const agents = await call(alice, 'agents');
    const ids = agents.structuredContent.agents.map((agent) => [agent.id, agent.alive, agent.reachable]);
    assert.deepEqual(ids.sort(), [['alice', true, true], ['bob', true, true]]);
});

test('waits end each at its own time, and mail goes to the oldest', async (t) => {
    const home = makeHome(t);
    const patient = await connect(t, sdk, home, 'patient');
    const long = call(patient, 'wait', { seconds: 20 });
    const started = Date.now();
    const short = await call(patient, 'wait', { seconds: 0.3 });
    assert.deepEqual(short.structuredContent.messages, []);
    assert.ok(Date.now() - started < 10000, 'the short wait did not wait for the long one');
    const sender = await connect(t, sdk, home, 'sender');
    await call(sender, 'send', { to: 'patient', body: 'for the long wait' });
    assert.deepEqual((await long).structuredContent.messages.map((m) => m.body), ['for the long wait']);
});

test('a message read and not acked comes back to the next qor mcp of the agent', async (t) => {
    const home = makeHome(t);
    const sender = await connect(t, sdk, home, 'sender');
    await call(sender, 'send', { to: 'forgetful', body: 'remember me' });
    for (let round = 0; round < 2; ++round) {
        const forgetful = await connect(t, sdk, home, 'forgetful');
        const read = await call(forgetful, 'inbox', {});
        assert.deepEqual(read.structuredContent.messages.map((m) => m.body), ['remember me'], `round ${round}`);
        assert.equal(read.structuredContent.unacked, 1);
        await forgetful.close();
    }
});

test('every byte value reaches the agent exactly, through the escaped twin', async (t) => {
    const home = makeHome(t);
    const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    const writer = await connect(t, sdk, home, 'writer');
    const reader = await connect(t, sdk, home, 'reader');
    const sent = await call(writer, 'send', { to: 'reader', body_base64: bytes.toString('base64') });
    assert.equal(sent.isError, false);
    const read = await call(reader, 'wait', { seconds: 20 });
    const [message] = read.structuredContent.messages;
    assert.ok(Buffer.from(message.body_base64, 'base64').equals(bytes));
    assert.ok(message.body.includes('\uFFFD'));
    // Valid UTF-8 goes as text, without a twin.
    await call(writer, 'send', { to: 'reader', body: 'plain \u00e9\u{1F989}' });
    const plain = (await call(reader, 'wait', { seconds: 20 })).structuredContent.messages[0];
    assert.equal(plain.body, 'plain \u00e9\u{1F989}');
    assert.equal('body_base64' in plain, false);
});

test('the loop guard refuses sends past the cap for one recipient, saying when to retry', async (t) => {
    const home = makeHome(t);
    const chatty = await connect(t, sdk, home, 'chatty', { args: ['--send-limit', '3'] });
    for (let i = 0; i < 3; ++i) assert.equal((await call(chatty, 'send', { to: 'quiet', body: `m${i}` })).isError, false);
    const refused = await call(chatty, 'send', { to: 'quiet', body: 'one too many' });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /retry in \d+ s/);
    // Another recipient is another pair.
    assert.equal((await call(chatty, 'send', { to: 'other', body: 'fine' })).isError, false);
    // Nothing refused was delivered, nothing admitted was dropped.
    assert.deepEqual(spoolRows(home, 'quiet').map((row) => row.body), ['m0', 'm1', 'm2']);
});

test('a send with a time to live goes to the mailbox with it, even to an agent that listens', async (t) => {
    const home = makeHome(t);
    const writer = await connect(t, sdk, home, 'writer');
    await connect(t, sdk, home, 'listening');
    const sent = await call(writer, 'send', { to: 'listening', body: 'soon stale', ttl_seconds: 600 });
    assert.equal(sent.isError, false);
    assert.equal(sent.structuredContent.route, 'spooled');
    assert.equal(sent.structuredContent.reason, 'time_to_live');
    assert.deepEqual(spoolRows(home, 'listening').map((row) => [row.body, row.ttl_seconds]), [['soon stale', 600]]);
    for (const bad of [0, -5, 1.5, 'ten']) {
        const refused = await call(writer, 'send', { to: 'listening', body: 'x', ttl_seconds: bad });
        assert.equal(refused.isError, true, `ttl_seconds ${bad}`);
    }
});
