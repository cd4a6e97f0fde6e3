// qor hook for each host: the JSON it prints validates against the form that host documents,
// nothing is printed when nothing is new, the spool is left as it was, and the record it shares
// with qor mcp keeps the watermark and the cooldown across many calls.
import assert from 'node:assert/strict';
import test from 'node:test';

import { connect, loadSdk, makeHome, runQor, spoolRows, until } from './harness.mjs';

const sdk = await loadSdk();

// The fields every Claude Code hook may print, beside its event's own.
const CLAUDE_COMMON = {
    continue: { type: 'boolean' },
    stopReason: { type: 'string' },
    suppressOutput: { type: 'boolean' },
    systemMessage: { type: 'string' },
};

// Each host's documented output, as JSON Schema.
const FORMS = {
    // Claude Code, PostToolUse: context for the model in hookSpecificOutput.
    'claude-post-tool-use': {
        type: 'object',
        properties: {
            ...CLAUDE_COMMON,
            decision: { enum: ['block'] },
            reason: { type: 'string' },
            hookSpecificOutput: {
                type: 'object',
                properties: { hookEventName: { const: 'PostToolUse' }, additionalContext: { type: 'string', minLength: 1 } },
                required: ['hookEventName', 'additionalContext'],
                additionalProperties: false,
            },
        },
        required: ['hookSpecificOutput'],
        additionalProperties: false,
    },
    // Claude Code, Stop: "block" keeps the turn going, with reason as what to do next.
    'claude-stop': {
        type: 'object',
        properties: { ...CLAUDE_COMMON, decision: { enum: ['block'] }, reason: { type: 'string', minLength: 1 } },
        required: ['decision', 'reason'],
        additionalProperties: false,
    },
    // Codex, Stop: the stop.command.output form.
    'codex-stop': {
        type: 'object',
        properties: {
            continue: { type: 'boolean' },
            decision: { enum: ['block'] },
            reason: { type: 'string', minLength: 1 },
            stopReason: { type: 'string' },
            suppressOutput: { type: 'boolean' },
            systemMessage: { type: 'string' },
        },
        required: ['decision', 'reason'],
        additionalProperties: false,
    },
};

const HOOK_INPUT = JSON.stringify({ session_id: 's', hook_event_name: 'Stop', stop_hook_active: false });

function hook(home, event, owl, extra = []) {
    const ran = runQor(home, ['hook', event, '--as', owl, ...extra], HOOK_INPUT);
    assert.equal(ran.status, 0, ran.stderr);
    return ran.stdout;
}

test('each host gets its documented JSON once, and nothing when nothing is new', async (t) => {
    const home = makeHome(t);
    const ajv = new sdk.Ajv({ strict: true });
    for (const [event, form] of Object.entries(FORMS)) {
        const owl = 'hooked-' + event;
        assert.equal(hook(home, event, owl), '', 'no spool: nothing');
        runQor(home, ['send', owl, '--from', 'erin', 'a private body']);
        const before = spoolRows(home, owl);
        const printed = hook(home, event, owl);
        const output = JSON.parse(printed);
        assert.ok(ajv.validate(form, output), `${event}: ${JSON.stringify(ajv.errors)} in ${printed}`);
        assert.match(printed, /1 new message .*erin/);
        assert.doesNotMatch(printed, /private/);
        assert.equal(hook(home, event, owl), '', `${event}: told once`);
        assert.deepEqual(spoolRows(home, owl), before, `${event}: the spool is as it was`);
    }
});

test('the watermark and the cooldown hold across 100 calls', async (t) => {
    const home = makeHome(t);
    const owl = 'hundred';
    const cooldown = ['--cooldown', '1.5'];
    runQor(home, ['send', owl, '--from', 'frank', 'first']);
    const started = Date.now();
    let told = [];
    for (let i = 0; i < 100; ++i) {
        if (i === 50) runQor(home, ['send', owl, '--from', 'grace', 'second']);
        const printed = hook(home, 'claude-stop', owl, cooldown);
        if (printed !== '') told.push({ i, at: Date.now(), text: JSON.parse(printed).reason });
    }
    // The first call tells of the first message; the second waits for the cooldown's end.
    assert.equal(told[0].i, 0);
    for (const later of told.slice(1)) assert.ok(later.at - started >= 1500, 'nothing within the cooldown');
    if (told.length === 1) {
        await until(() => Date.now() - started >= 1600, 3000, 'the cooldown');
        const printed = hook(home, 'claude-stop', owl, cooldown);
        told.push({ i: 100, at: Date.now(), text: JSON.parse(printed).reason });
    }
    assert.equal(told.length, 2);
    assert.match(told[1].text, /1 new message .*grace/);
    assert.equal(hook(home, 'claude-stop', owl, cooldown), '');
});

test('qor mcp and qor hook share one record: mail announced or read by one is no news to the other', async (t) => {
    const home = makeHome(t);
    const agent = await connect(t, sdk, home, 'shared', { capabilities: { experimental: { 'claude/channel': {} } } });
    const seen = [];
    agent.fallbackNotificationHandler = async (notification) => { seen.push(notification); };
    runQor(home, ['send', 'shared', '--from', 'henry', 'one']);
    await until(() => seen.length === 1, 1500, 'the channel notification');
    assert.equal(hook(home, 'claude-post-tool-use', 'shared', ['--cooldown', '0']), '');
    await agent.callTool({ name: 'inbox', arguments: {} });
    assert.equal(hook(home, 'claude-post-tool-use', 'shared', ['--cooldown', '0']), '');
});
